// remote_meta.cpp: the client side of the meta service (see remote_meta.h).
#include "rpc/remote_meta.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block_stamp.h"
#include "clock.h"
#include "global_address.h"
#include "logging.h"
#include "rpc/host_identity.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/remote_calls.h"
#include "rpc/rpc_common.h"
#include "rpc/tls_files.h"
#include "segment_scan.h"
#include "shared_directory.h"
#include "xnet/transport.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

namespace {

// Pause between two attempts to reach the service (joining, rejoining).
constexpr std::chrono::milliseconds kRetryStep{100};
// The longest wait for the channel to connect before the client looks again whether it leaves.
constexpr std::chrono::milliseconds kChannelWait{1000};

Location LocationOf(const pb::Location& from) {
  Location to;
  to.address = from.address();
  to.service_id = from.service_id();
  to.medium = from.medium() == ZVO_MEDIA_DEVICE ? ZVO_MEDIA_DEVICE : ZVO_MEDIA_DRAM;
  return to;
}

}  // namespace

class RemoteMeta final : public MetaInterface {
 public:
  RemoteMeta(std::shared_ptr<Link> link, RemoteOptions options,
             std::shared_ptr<xnet::Transport> transport)
      : link_(std::move(link)),
        options_(std::move(options)),
        host_(HostIdentity()),
        transport_(std::move(transport)) {}

  ~RemoteMeta() override { StopSession(); }

  // ---- memory ----

  std::shared_ptr<SegmentMemory> MakeSegment(uint64_t capacity, std::string* why) override {
    static std::atomic<uint32_t> counter{0};
    std::random_device random;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08x", random());
    const std::string path = "/dev/shm/zelvo-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + suffix;
    return SegmentMemory::CreateShared(path, capacity, why);
  }

  uint8_t* Translate(uint64_t address, uint64_t length, std::shared_ptr<void>* keep) override {
    const GlobalAddress at = UnpackAddress(address);
    if (at.segment == 0 || at.segment > kMaxSegmentId) return nullptr;
    std::shared_ptr<SegmentMemory> memory;
    {
      std::shared_lock<std::shared_mutex> lock(segments_mutex_);
      memory = segments_[at.segment];
      if (!memory && remotes_[at.segment]) return nullptr;  // on another host: see ReachRange
    }
    if (!memory) memory = MapPeer(at.segment);
    if (!memory || at.offset > memory->capacity() || length > memory->capacity() - at.offset) {
      return nullptr;
    }
    uint8_t* data = memory->base() + at.offset;
    *keep = std::move(memory);
    return data;
  }

  Reach ReachRange(uint64_t address, uint64_t length) override {
    Reach reach;
    reach.data = Translate(address, length, &reach.keep);
    if (reach.data != nullptr || !transport_) return reach;
    const GlobalAddress at = UnpackAddress(address);
    if (at.segment == 0 || at.segment > kMaxSegmentId) return reach;
    std::shared_ptr<xnet::RemoteRegion> region;
    {
      std::shared_lock<std::shared_mutex> lock(segments_mutex_);
      region = remotes_[at.segment];
    }
    // A region whose peer failed is attached again (a new connection) when its segment is still
    // there.
    if (region && !region->usable()) {
      pb::SegmentReply reply;
      region = DescribeSegment(at.segment, &reply) ? AttachPeer(at.segment, reply) : nullptr;
    }
    if (region && at.offset <= region->length() && length <= region->length() - at.offset) {
      reach.remote = std::move(region);
      reach.offset = at.offset;
    }
    return reach;
  }

  bool Unreachable(uint64_t address) override {
    const GlobalAddress at = UnpackAddress(address);
    std::shared_lock<std::shared_mutex> lock(segments_mutex_);
    return unreachable_.count(at.segment) != 0;
  }

  std::shared_ptr<xnet::Transport> transport() override { return transport_; }
  uint32_t transfer_timeout_ms() const override {
    return static_cast<uint32_t>(link_->timeout.count() * 1000);
  }

  // ---- services ----

  int32_t Join(const std::vector<ServiceTier>& tiers, int32_t* service_id,
               const std::string& backend_id) override {
    tiers_ = tiers;
    backend_id_ = backend_id;
    // Peers on other hosts reach these segments through the transport.
    exposed_.clear();
    for (const ServiceTier& tier : tiers_) {
      if (!transport_) break;
      std::string why;
      auto exposed = transport_->Expose(tier.memory->base(), tier.memory->capacity(), &why);
      if (!exposed) {
        Logger().error("Init: {}", why);
        return ZVO_EINVAL;
      }
      exposed_.push_back(std::move(exposed));
    }
    const uint64_t deadline = NowMs() + std::max<uint32_t>(options_.retry_ms, 1);
    int32_t status;
    while ((status = JoinOnce()) == ZVO_ENOTCONN && NowMs() < deadline) {
      const auto left = std::chrono::milliseconds(deadline - std::min(deadline, NowMs()));
      // Connected, yet the call failed: a pause before the next one.
      if (AwaitChannel(std::min(kChannelWait, left))) std::this_thread::sleep_for(kRetryStep);
    }
    if (status == ZVO_ENOTCONN) {
      // Nobody listening, and a listener whose handshake failed, look alike to the caller; the
      // log says which it was.
      const bool refused = last_join_error_.empty() ||
                           last_join_error_.find("onnection refused") != std::string::npos;
      Logger().error(
          "Init: no meta service answered within {} ms{}{}", options_.retry_ms,
          last_join_error_.empty() ? "" : "; the last attempt: " + last_join_error_,
          refused ? ""
          : options_.tls
              ? " (something listens there: does it use TLS, and does its CA sign this client's "
                "certificate, and this client's CA its certificate?)"
              : " (something listens there: if the meta service uses TLS, set tls_enable and "
                "the tls_* files)");
      return ZVO_ECONNREFUSED;
    }
    if (status != ZVO_OK) return status;
    *service_id = service_id_.load();
    session_ = std::thread([this] { RunSession(); });
    return ZVO_OK;
  }

  void Leave(int32_t /*service_id*/) override {
    // The session ends with the Leave: it must not be taken for a lost service and rejoined.
    closing_.store(true);
    pb::ServiceRequest request;
    pb::Status reply;
    if (connected_.load()) Call(*link_, &pb::MetaRpc::Stub::Leave, request, &reply);
    StopSession();
    std::unique_lock<std::shared_mutex> lock(segments_mutex_);
    for (auto& memory : segments_) memory.reset();
    for (auto& region : remotes_) region.reset();
    tiers_.clear();
    exposed_.clear();
  }

  // ---- one-step writes ----

  int32_t Place(const std::string& key, uint64_t size, const ReplicateConfig& config,
                int32_t service_id, WriteGrant* grant) override {
    std::vector<WriteGrant> grants;
    const int32_t status = PlaceEach({key}, {size}, config, service_id, &grants)[0];
    if (status == ZVO_OK) *grant = std::move(grants[0]);
    return status;
  }

  std::vector<int32_t> PlaceEach(const std::vector<std::string>& keys,
                                 const std::vector<uint64_t>& sizes, const ReplicateConfig& config,
                                 int32_t /*service_id*/, std::vector<WriteGrant>* grants) override {
    grants->clear();
    grants->resize(sizes.size());
    if (keys.size() != sizes.size()) return std::vector<int32_t>(sizes.size(), ZVO_EINVAL);
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      grants->clear();
      return ByRuns<int32_t>(runs, [&](size_t begin, size_t end) {
        std::vector<WriteGrant> part;
        std::vector<int32_t> answers =
            PlaceEach(Slice(keys, begin, end), Slice(sizes, begin, end), config, 0, &part);
        for (WriteGrant& grant : part) grants->push_back(std::move(grant));
        return answers;
      });
    }
    pb::PlaceRequest request;
    for (size_t i = 0; i < sizes.size(); ++i) {
      request.add_sizes(sizes[i]);
      request.add_keys(keys[i]);
    }
    request.mutable_config()->set_replica_num(config.replicaNum);
    for (int32_t id : config.preferredLocalServiceIDs) request.mutable_config()->add_preferred(id);
    pb::PlaceReply reply;
    const std::shared_ptr<const SessionTicket> session = link_->session();
    const int32_t called = CallIn(*link_, *session, &pb::MetaRpc::Stub::Place, request, &reply);
    if (called != ZVO_OK) return std::vector<int32_t>(sizes.size(), called);
    if (reply.grants_size() != static_cast<int>(sizes.size())) {
      return std::vector<int32_t>(sizes.size(), ZVO_EPROTO);
    }
    std::vector<int32_t> results(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      const pb::Grant& answer = reply.grants(static_cast<int>(i));
      auto ticket = std::make_shared<GrantTicket>();
      ticket->link = link_;
      ticket->session = session;
      ticket->id = answer.grant_id();
      results[i] = answer.status();
      if (results[i] != ZVO_OK) continue;
      WriteGrant& grant = (*grants)[i];
      grant.size = sizes[i];
      for (const pb::Location& replica : answer.replicas()) grant.replicas.push_back(LocationOf(replica));
      grant.reservation = std::move(ticket);
      if (grant.replicas.empty()) results[i] = ZVO_EPROTO;
    }
    return results;
  }

  int32_t Publish(const std::string& key, WriteGrant grant) override {
    std::vector<WriteGrant> grants;
    grants.push_back(std::move(grant));
    return PublishEach({key}, &grants)[0];
  }

  std::vector<int32_t> PublishEach(const std::vector<std::string>& keys,
                                   std::vector<WriteGrant>* grants) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      return ByRuns<int32_t>(runs, [&](size_t begin, size_t end) {
        std::vector<WriteGrant> part;
        for (size_t i = begin; i < end && i < grants->size(); ++i) {
          part.push_back(std::move((*grants)[i]));
        }
        return PublishEach(Slice(keys, begin, end), &part);
      });
    }
    std::vector<int32_t> results(keys.size(), ZVO_EINVAL);
    pb::PublishRequest request;
    std::vector<size_t> sent;
    std::vector<std::shared_ptr<GrantTicket>> tickets;
    // Grants are published in the session that placed them (one request serves one session;
    // a grant of an older session has gone with it).
    std::shared_ptr<const SessionTicket> session;
    for (size_t i = 0; i < keys.size() && i < grants->size(); ++i) {
      auto ticket = std::static_pointer_cast<GrantTicket>((*grants)[i].reservation);
      (*grants)[i] = WriteGrant();
      if (!ticket || ticket->id == 0) continue;
      if (!session) session = ticket->session;
      if (ticket->session != session) {
        results[i] = ZVO_ENOTCONN;
        ticket->published = true;  // its session is gone: nothing to abandon
        continue;
      }
      request.add_grant_ids(ticket->id);
      request.add_keys(keys[i]);
      sent.push_back(i);
      tickets.push_back(std::move(ticket));
    }
    if (sent.empty()) return results;
    pb::StatusList reply;
    const int32_t called = CallIn(*link_, *session, &pb::MetaRpc::Stub::Publish, request, &reply);
    // Whatever the answer, the service took the grants back (or forgot them with the session).
    for (auto& ticket : tickets) ticket->published = true;
    for (size_t n = 0; n < sent.size(); ++n) {
      results[sent[n]] = called != ZVO_OK                               ? called
                         : n < static_cast<size_t>(reply.status_size()) ? reply.status(static_cast<int>(n))
                                                                         : ZVO_EPROTO;
    }
    return results;
  }

  // ---- reads ----

  int32_t FindForRead(const std::string& key, int32_t service_id, ReadGrant* grant) override {
    std::vector<ReadGrant> grants;
    const int32_t status = FindEachForRead({key}, service_id, &grants)[0];
    if (status == ZVO_OK) *grant = std::move(grants[0]);
    return status;
  }

  std::vector<int32_t> FindEachForRead(const std::vector<std::string>& keys, int32_t /*service_id*/,
                                       std::vector<ReadGrant>* grants) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      grants->clear();
      return ByRuns<int32_t>(runs, [&](size_t begin, size_t end) {
        std::vector<ReadGrant> part;
        std::vector<int32_t> answers = FindEachForRead(Slice(keys, begin, end), 0, &part);
        for (ReadGrant& grant : part) grants->push_back(std::move(grant));
        return answers;
      });
    }
    grants->clear();
    grants->resize(keys.size());
    std::vector<int32_t> results(keys.size(), ZVO_OK);
    // Keys read before whose block still carries the object's stamp need no round trip.
    pb::KeysRequest request;
    std::vector<size_t> asked;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (FindKnown(keys[i], &(*grants)[i])) continue;
      const SharedDirectory::Lookup lookup = FindInDirectory(keys[i], &(*grants)[i]);
      if (lookup == SharedDirectory::Lookup::kFound) {
        Remember(keys[i], (*grants)[i]);
        continue;
      }
      if (lookup == SharedDirectory::Lookup::kAbsent) {
        results[i] = ZVO_ENOENT;
        continue;
      }
      request.add_keys(keys[i]);
      asked.push_back(i);
    }
    if (asked.empty()) return results;
    pb::FindReply reply;
    const int32_t called = Call(*link_, &pb::MetaRpc::Stub::FindForRead, request, &reply);
    if (called == ZVO_OK && reply.found_size() != static_cast<int>(asked.size())) {
      return std::vector<int32_t>(keys.size(), ZVO_EPROTO);
    }
    for (size_t n = 0; n < asked.size(); ++n) {
      const size_t i = asked[n];
      if (called != ZVO_OK) {
        results[i] = called;
        continue;
      }
      const pb::Found& found = reply.found(static_cast<int>(n));
      results[i] = found.status();
      if (results[i] != ZVO_OK) continue;
      ReadGrant& grant = (*grants)[i];
      grant.size = found.size();
      grant.location = LocationOf(found.location());
      grant.stamp = found.stamp();
      // Without a hold, only a stamp keeps the read honest.
      if (grant.stamp == 0) {
        results[i] = ZVO_EPROTO;
        continue;
      }
      Remember(keys[i], grant);
    }
    return results;
  }

  void Forget(const std::string& key, uint64_t stamp) override {
    std::lock_guard<std::mutex> lock(known_mutex_);
    auto it = known_.find(key);
    if (it != known_.end() && it->second.stamp == stamp) known_.erase(it);
  }

  bool Contains(const std::string& key) override { return ContainsEach({key})[0] == 1; }

  std::vector<int32_t> ContainsEach(const std::vector<std::string>& keys) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      return ByRuns<int32_t>(
          runs, [&](size_t begin, size_t end) { return ContainsEach(Slice(keys, begin, end)); });
    }
    // The directory answers for the keys it is sure of; the service for the others.
    std::vector<int32_t> results(keys.size(), 0);
    pb::KeysRequest request;
    std::vector<size_t> asked;
    for (size_t i = 0; i < keys.size(); ++i) {
      ReadGrant grant;
      const SharedDirectory::Lookup lookup = FindInDirectory(keys[i], &grant);
      if (lookup != SharedDirectory::Lookup::kUnknown) {
        results[i] = lookup == SharedDirectory::Lookup::kFound ? 1 : 0;
        continue;
      }
      request.add_keys(keys[i]);
      asked.push_back(i);
    }
    if (asked.empty()) return results;
    pb::StatusList reply;
    const std::vector<int32_t> answers =
        Answers(Call(*link_, &pb::MetaRpc::Stub::ContainsEach, request, &reply), reply,
                asked.size());
    for (size_t n = 0; n < asked.size(); ++n) results[asked[n]] = answers[n];
    return results;
  }

  std::vector<ObjectRecord> Describe(const std::vector<std::string>& keys) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      return ByRuns<ObjectRecord>(
          runs, [&](size_t begin, size_t end) { return Describe(Slice(keys, begin, end)); });
    }
    std::vector<ObjectRecord> records(keys.size());
    pb::KeysRequest request;
    for (const std::string& key : keys) request.add_keys(key);
    pb::RecordList reply;
    if (Call(*link_, &pb::MetaRpc::Stub::Describe, request, &reply) != ZVO_OK ||
        reply.records_size() != static_cast<int>(keys.size())) {
      return records;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const pb::Record& record = reply.records(static_cast<int>(i));
      records[i].size = record.size();
      for (const pb::Location& replica : record.replicas()) {
        records[i].replicas.push_back(LocationOf(replica));
      }
    }
    return records;
  }

  // ---- removal and leases ----

  std::vector<int32_t> Remove(const std::vector<std::string>& keys) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      return ByRuns<int32_t>(
          runs, [&](size_t begin, size_t end) { return Remove(Slice(keys, begin, end)); });
    }
    pb::KeysRequest request;
    for (const std::string& key : keys) request.add_keys(key);
    pb::StatusList reply;
    return Answers(Call(*link_, &pb::MetaRpc::Stub::Remove, request, &reply), reply, keys.size());
  }

  int32_t RemoveAll() override {
    pb::ServiceRequest request;
    pb::Status reply;
    const int32_t called = Call(*link_, &pb::MetaRpc::Stub::RemoveAll, request, &reply);
    return called != ZVO_OK ? called : reply.status();
  }

  std::vector<int32_t> AddLeases(const std::vector<std::string>& keys, uint64_t ttl_ms) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      return ByRuns<int32_t>(runs, [&](size_t begin, size_t end) {
        return AddLeases(Slice(keys, begin, end), ttl_ms);
      });
    }
    pb::LeaseRequest request;
    for (const std::string& key : keys) request.add_keys(key);
    request.set_ttl_ms(ttl_ms);
    pb::StatusList reply;
    return Answers(Call(*link_, &pb::MetaRpc::Stub::AddLeases, request, &reply), reply,
                   keys.size());
  }

  std::vector<int32_t> DropLeases(const std::vector<std::string>& keys) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      return ByRuns<int32_t>(
          runs, [&](size_t begin, size_t end) { return DropLeases(Slice(keys, begin, end)); });
    }
    pb::LeaseRequest request;
    for (const std::string& key : keys) request.add_keys(key);
    pb::StatusList reply;
    return Answers(Call(*link_, &pb::MetaRpc::Stub::DropLeases, request, &reply), reply,
                   keys.size());
  }

  // ---- two-phase writes ----

  std::vector<uint64_t> Allocate(const std::vector<std::string>& keys,
                                 const std::vector<uint64_t>& sizes, int32_t /*service_id*/,
                                 zvo_media medium, uint64_t lease_ms) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      return ByRuns<uint64_t>(runs, [&](size_t begin, size_t end) {
        return Allocate(Slice(keys, begin, end), Slice(sizes, begin, end), 0, medium, lease_ms);
      });
    }
    std::vector<uint64_t> addresses(keys.size(), 0);
    pb::AllocateRequest request;
    for (size_t i = 0; i < keys.size() && i < sizes.size(); ++i) {
      request.add_keys(keys[i]);
      request.add_sizes(sizes[i]);
    }
    request.set_medium(medium);
    request.set_lease_ms(lease_ms);
    pb::AddressList reply;
    if (Call(*link_, &pb::MetaRpc::Stub::Allocate, request, &reply) != ZVO_OK) return addresses;
    for (int i = 0; i < reply.addresses_size() && i < request.keys_size(); ++i) {
      addresses[static_cast<size_t>(i)] = reply.addresses(i);
    }
    return addresses;
  }

  int32_t PinRange(uint64_t address, uint64_t length, bool for_write, Hold* hold) override {
    pb::PinRequest request;
    request.set_address(address);
    request.set_length(length);
    request.set_for_write(for_write);
    pb::PinReply reply;
    const std::shared_ptr<const SessionTicket> session = link_->session();
    const int32_t called = CallIn(*link_, *session, &pb::MetaRpc::Stub::PinRange, request, &reply);
    if (called != ZVO_OK) return called;
    if (reply.status() != ZVO_OK) return reply.status();
    auto pin = std::make_shared<PinTicket>();
    pin->link = link_;
    pin->session = session;
    pin->id = reply.pin_id();
    *hold = Hold(std::move(pin), &ReleasePin);
    return ZVO_OK;
  }

  int32_t Unpin(Hold* hold) override {
    std::shared_ptr<void> target = hold->Take();
    if (!target) return ZVO_OK;
    return UnpinAt(*static_cast<PinTicket*>(target.get()));
  }

  std::vector<int32_t> Finish(const std::vector<std::string>& keys,
                              const std::vector<int32_t>& results, int32_t /*service_id*/) override {
    const auto runs = Runs(keys);
    if (runs.size() > 1) {
      return ByRuns<int32_t>(runs, [&](size_t begin, size_t end) {
        return Finish(Slice(keys, begin, end), Slice(results, begin, end), 0);
      });
    }
    const size_t count = std::min(keys.size(), results.size());
    pb::FinishRequest request;
    for (size_t i = 0; i < count; ++i) {
      request.add_keys(keys[i]);
      request.add_results(results[i]);
    }
    pb::StatusList reply;
    return Answers(Call(*link_, &pb::MetaRpc::Stub::Finish, request, &reply), reply, count);
  }

 private:
  // Where a key was found last: valid for as long as its block carries `stamp`.
  struct Known {
    uint64_t size;
    Location location;
    uint64_t stamp;
  };
  static constexpr size_t kMaxKnown = 1 << 16;

  // Fills `grant` from the last answer for `key` when its block still carries that answer's
  // stamp, and marks the block used for eviction's sake. The reader checks the stamp again
  // after its copy, so a block that changes meanwhile is caught there.
  bool FindKnown(const std::string& key, ReadGrant* grant) {
    if (!connected_.load(std::memory_order_acquire)) return false;
    // What this client learnt is trusted as long as the service is (see FindInDirectory).
    const std::shared_ptr<SharedDirectory> directory = std::atomic_load(&directory_);
    if (directory && !directory->Alive()) return false;
    Known known;
    {
      std::lock_guard<std::mutex> lock(known_mutex_);
      auto it = known_.find(key);
      if (it == known_.end()) return false;
      known = it->second;
    }
    std::shared_ptr<void> keep;
    uint8_t* data = Translate(known.location.address, StampedLength(known.size), &keep);
    if (data == nullptr && OnAnotherHost(known.location.address)) {
      // The reader copies, then reads the block's stamp there: a block that changed meanwhile
      // (or a removed object, whose stamp the service cleared before answering) is caught then.
      grant->size = known.size;
      grant->location = known.location;
      grant->stamp = known.stamp;
      return true;
    }
    BlockStamp* stamp = data == nullptr ? nullptr : StampOf(data, known.size);
    if (stamp == nullptr || stamp->stamp.load(std::memory_order_acquire) != known.stamp) {
      std::lock_guard<std::mutex> lock(known_mutex_);
      auto it = known_.find(key);
      if (it != known_.end() && it->second.stamp == known.stamp) known_.erase(it);
      return false;
    }
    if (stamp->accessed.load(std::memory_order_relaxed) == 0) {
      stamp->accessed.store(1, std::memory_order_relaxed);
    }
    grant->size = known.size;
    grant->location = known.location;
    grant->stamp = known.stamp;
    grant->reach.data = data;
    grant->reach.keep = std::move(keep);
    return true;
  }

  // True when `address` lies in a segment of another host that this client reached before.
  bool OnAnotherHost(uint64_t address) {
    const GlobalAddress at = UnpackAddress(address);
    if (at.segment == 0 || at.segment > kMaxSegmentId) return false;
    std::shared_lock<std::shared_mutex> lock(segments_mutex_);
    return remotes_[at.segment] != nullptr;
  }

  // Looks `key` up in the service's shared directory: kFound (with `grant` filled) when a slot
  // sends to a block that carries the slot's stamp and `key` itself, kAbsent when the directory
  // is sure there is none, kUnknown (ask the service) otherwise or without a directory.
  SharedDirectory::Lookup FindInDirectory(const std::string& key, ReadGrant* grant) {
    // Without a session the service may be gone: calls must say so, not answer from memory.
    if (!connected_.load(std::memory_order_acquire)) return SharedDirectory::Lookup::kUnknown;
    const std::shared_ptr<SharedDirectory> directory = std::atomic_load(&directory_);
    if (!directory || !directory->Alive()) return SharedDirectory::Lookup::kUnknown;
    SharedDirectory::Entry entry;
    Reach found;
    const SharedDirectory::Lookup lookup = directory->Find(
        DirectoryHash(key),
        [&](const SharedDirectory::Entry& candidate) {
          std::shared_ptr<void> keep;
          uint8_t* data = Translate(candidate.address, StampedLength(candidate.size, key.size()),
                                    &keep);
          if (data == nullptr) return false;
          const BlockStamp* stamp = StampOf(data, candidate.size);
          if (stamp->stamp.load(std::memory_order_acquire) != candidate.stamp) return false;
          const bool same_key = stamp->key_length == key.size() &&
                                std::memcmp(stamp + 1, key.data(), key.size()) == 0;
          // The key counts only if it was read while the stamp still held.
          std::atomic_thread_fence(std::memory_order_acquire);
          if (!same_key || stamp->stamp.load(std::memory_order_relaxed) != candidate.stamp) {
            return false;
          }
          found.data = data;
          found.keep = std::move(keep);
          return true;
        },
        &entry);
    if (lookup == SharedDirectory::Lookup::kFound) {
      grant->size = entry.size;
      grant->location.address = entry.address;
      grant->location.service_id = -1;
      grant->stamp = entry.stamp;
      grant->reach = std::move(found);
    }
    return lookup;
  }

  void Remember(const std::string& key, const ReadGrant& grant) {
    std::lock_guard<std::mutex> lock(known_mutex_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_[key] = Known{grant.size, grant.location, grant.stamp};
  }

  // One answer per key: the service's, or the call's failure for every key.
  static std::vector<int32_t> Answers(int32_t called, const pb::StatusList& reply, size_t count) {
    if (called != ZVO_OK) return std::vector<int32_t>(count, called);
    if (reply.status_size() != static_cast<int>(count)) return std::vector<int32_t>(count, ZVO_EPROTO);
    return std::vector<int32_t>(reply.status().begin(), reply.status().end());
  }

  // One Join attempt with the segments of tiers_: 0, ZVO_ENOTCONN when the service cannot be
  // reached, or the service's refusal. A rejoin proves itself with the token of the session
  // before (`previous_token`) and may take as long as the service needs to learn again what
  // the segments hold.
  int32_t JoinOnce(bool rejoin = false) {
    pb::JoinRequest request;
    if (rejoin) request.set_previous_token(previous_token_);
    for (size_t i = 0; i < tiers_.size(); ++i) {
      pb::SegmentOffer* offer = request.add_segments();
      offer->set_medium(tiers_[i].medium);
      offer->set_capacity(tiers_[i].memory->capacity());
      offer->set_path(tiers_[i].memory->path());
      offer->set_previous_id(i < tier_ids_.size() ? tier_ids_[i] : 0);
      if (i < exposed_.size()) {
        offer->set_xnet_key(exposed_[i]->key());
        offer->set_xnet_base(exposed_[i]->base());
      }
    }
    if (transport_) {
      request.set_xnet_address(transport_->address());
      request.set_protocol(options_.protocol);
    }
    request.set_backend_id(backend_id_);
    request.set_host(host_);
    request.set_pid(getpid());
    request.set_max_dram_bytes(options_.max_dram_bytes);
    pb::JoinReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         (rejoin ? RejoinTimeout() : link_->timeout));
    const grpc::Status called = link_->stub->Join(&context, request, &reply);
    if (!called.ok()) {
      const int32_t status = StatusOfCall(called);
      if (status == ZVO_EACCES) Logger().error("Init: the meta service refused this client: {}", called.error_message());
      last_join_error_ = called.error_message().substr(0, 300);
      return status;
    }
    if (reply.status() != ZVO_OK) {
      Logger().error("Init: the meta service refused this client ({}): {}", reply.status(), reply.why());
      return reply.status();
    }
    if (reply.segment_ids_size() != static_cast<int>(tiers_.size())) return ZVO_EPROTO;
    std::unique_lock<std::shared_mutex> lock(segments_mutex_);
    // A new service may number segments differently: peers are mapped again on first use.
    for (auto& memory : segments_) memory.reset();
    for (auto& region : remotes_) region.reset();
    unreachable_.clear();
    tier_ids_.clear();
    for (size_t i = 0; i < tiers_.size(); ++i) {
      const uint32_t id = reply.segment_ids(static_cast<int>(i));
      if (id == 0 || id > kMaxSegmentId) return ZVO_EPROTO;
      segments_[id] = tiers_[i].memory;
      tier_ids_.push_back(id);
    }
    {
      std::lock_guard<std::mutex> known_lock(known_mutex_);
      known_.clear();  // addresses of another service's numbering
    }
    std::shared_ptr<SharedDirectory> directory;
    if (!reply.directory_path().empty()) {
      std::string why;
      directory = SharedDirectory::Open(reply.directory_path(), reply.directory_bytes(), &why);
      if (!directory) Logger().debug("no shared directory: {}", why);
    }
    std::atomic_store(&directory_, std::shared_ptr<SharedDirectory>(std::move(directory)));
    if (reply.token().size() != kTokenBytes) return ZVO_EPROTO;
    auto session = std::make_shared<SessionTicket>();
    session->token = reply.token();
    session->token_text = TokenText(reply.token());
    previous_token_ = reply.token();
    link_->set_session(std::move(session));
    service_id_.store(reply.service_id());
    if (reply.report_segments()) {
      lock.unlock();
      // A report cut short would leave objects unknown: the client joins again (proving itself
      // with this session) and reports everything anew.
      const int32_t reported = ReportSegments();
      if (reported != ZVO_OK) return reported;
    }
    connected_.store(true);
    return ZVO_OK;
  }

  // Tells the service what this client's segments hold (it cannot read them itself: they are on
  // another host), in parts that fit a request. Before the session opens: reads find the objects
  // once the session serves. Each part may take as long as a rejoin (the service learns it
  // before it answers), not only client_timeout_seconds. 0, or the failure of a part that did
  // not reach the service or got no answer (a refused part is logged and skipped).
  int32_t ReportSegments() {
    std::vector<uint32_t> ids;
    {
      std::shared_lock<std::shared_mutex> lock(segments_mutex_);
      ids = tier_ids_;
    }
    for (size_t i = 0; i < ids.size() && i < tiers_.size(); ++i) {
      const std::vector<FoundObject> found = ScanStamps(*tiers_[i].memory);
      size_t sent = 0;
      while (sent < found.size()) {
        pb::RecoverRequest request;
        request.set_segment_id(ids[i]);
        size_t bytes = 0;
        for (; sent < found.size() && static_cast<size_t>(request.objects_size()) < kClientBatch &&
               bytes + found[sent].key.size() <= kClientBatchKeyBytes;
             ++sent) {
          pb::FoundEntry* entry = request.add_objects();
          entry->set_key(found[sent].key);
          entry->set_offset(found[sent].offset);
          entry->set_size(found[sent].size);
          entry->set_stamp(found[sent].stamp);
          bytes += found[sent].key.size();
        }
        pb::Status reply;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + RejoinTimeout());
        context.AddMetadata(kTokenHeader, link_->session()->token_text);
        const int32_t called = StatusOfCall(link_->stub->Recover(&context, request, &reply));
        if (called == ZVO_ENOTCONN || called == ZVO_ETIMEDOUT) {
          Logger().warn("reporting segment {} to the meta service failed ({}); joining again",
                        ids[i], called);
          return called;
        }
        if (called != ZVO_OK || reply.status() != ZVO_OK) {
          // Refused: the same report would be refused again.
          Logger().warn("the meta service refused the report of segment {} ({})", ids[i],
                        called != ZVO_OK ? called : reply.status());
          break;
        }
      }
      if (!found.empty()) {
        Logger().info("reported {} objects of segment {} to the meta service", found.size(), ids[i]);
      }
    }
    return ZVO_OK;
  }

  // How long one step of a rejoin (the join, a report of a segment) may take.
  std::chrono::seconds RejoinTimeout() const {
    return std::max<std::chrono::seconds>(link_->timeout, std::chrono::seconds(kRejoinTimeoutS));
  }

  // What the service says of segment `id`; false when it does not know it.
  bool DescribeSegment(uint32_t id, pb::SegmentReply* reply) {
    pb::SegmentRequest request;
    request.set_segment_id(id);
    return Call(*link_, &pb::MetaRpc::Stub::DescribeSegment, request, reply) == ZVO_OK &&
           reply->status() == ZVO_OK;
  }

  // True when a peer segment is reached through the transport rather than mapped: it is on
  // another host, or on this one but offered to a service elsewhere (which knows no file of it).
  bool ThroughTransport(const pb::SegmentReply& reply) const {
    return reply.host() != host_ || reply.path().empty();
  }

  // The segment `id` of a peer on another host (or of this host, offered to a service elsewhere),
  // attached through the transport now; null when the service does not know it, this client
  // maps it instead or it cannot be reached.
  std::shared_ptr<xnet::RemoteRegion> AttachPeer(uint32_t id, const pb::SegmentReply& reply) {
    if (!ThroughTransport(reply)) return nullptr;  // mapped instead
    if (reply.xnet_address().empty()) {
      Logger().warn("segment {} lives on a host that has no transport", id);
      return nullptr;
    }
    std::string why;
    std::shared_ptr<xnet::RemoteRegion> region = transport_->Attach(
        reply.xnet_address(), reply.xnet_base(), reply.capacity(), reply.xnet_key(), &why);
    if (!region) {
      Logger().warn("cannot reach segment {}: {}", id, why);
      return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(segments_mutex_);
    if (remotes_[id] && remotes_[id]->usable()) return remotes_[id];  // attached meanwhile
    remotes_[id] = region;
    return region;
  }

  // The segment `id` of a peer, mapped now; null when the service does not know it or it is
  // not on this host.
  std::shared_ptr<SegmentMemory> MapPeer(uint32_t id) {
    pb::SegmentReply reply;
    if (!DescribeSegment(id, &reply)) return nullptr;
    if (ThroughTransport(reply)) {
      if (transport_) {
        AttachPeer(id, reply);  // ReachRange finds it
        return nullptr;
      }
      bool first = false;
      {
        std::unique_lock<std::shared_mutex> lock(segments_mutex_);
        first = unreachable_.insert(id).second;
      }
      if (first) {
        Logger().warn("segment {} lives on another host; protocol '{}' moves bytes within one "
                      "host only (host_tcp or host_rdma reach other hosts)",
                      id, options_.protocol);
      }
      return nullptr;
    }
    std::string why;
    std::shared_ptr<SegmentMemory> memory =
        SegmentMemory::AttachShared(reply.path(), reply.capacity(), 0, &why);
    if (!memory) {
      Logger().warn("cannot map segment {}: {}", id, why);
      return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(segments_mutex_);
    if (segments_[id]) return segments_[id];  // another thread mapped it meanwhile
    segments_[id] = memory;
    return memory;
  }

  // Keeps the session open; when it breaks, joins again until it works or the client leaves.
  void RunSession() {
    while (!closing_.load()) {
      grpc::ClientContext context;
      context.AddMetadata(kTokenHeader, link_->session()->token_text);
      {
        std::lock_guard<std::mutex> lock(session_mutex_);
        if (closing_.load()) break;
        session_context_ = &context;
      }
      pb::SessionRequest request;
      std::unique_ptr<grpc::ClientReader<pb::SessionBeat>> reader =
          link_->stub->Session(&context, request);
      pb::SessionBeat beat;
      while (reader->Read(&beat)) {
        if (beat.gone_segments_size() == 0) continue;
        std::unique_lock<std::shared_mutex> lock(segments_mutex_);
        for (uint32_t id : beat.gone_segments()) {
          const bool own = std::find(tier_ids_.begin(), tier_ids_.end(), id) != tier_ids_.end();
          if (id <= kMaxSegmentId && !own) {
            segments_[id].reset();
            remotes_[id].reset();
          }
        }
      }
      reader->Finish();
      {
        std::lock_guard<std::mutex> lock(session_mutex_);
        session_context_ = nullptr;
      }
      if (closing_.load()) break;
      connected_.store(false);
      Logger().warn("meta service lost; joining it again when it is back");
      // Calls from now on carry no session; the old session's calls, grants and pins end
      // first (their copies land in space the service still fences for this client).
      AwaitSessionEnd();
      while (!closing_.load()) {
        {
          std::unique_lock<std::mutex> lock(session_mutex_);
          stop_.wait_for(lock, kRetryStep, [this] { return closing_.load(); });
        }
        if (closing_.load()) break;
        if (!AwaitChannel(kChannelWait)) continue;
        if (JoinOnce(/*rejoin=*/true) == ZVO_OK) {
          Logger().warn("joined the meta service again as service {}", service_id_.load());
          break;
        }
      }
    }
  }

  // Waits up to `wait` for the channel to the service to be connected; true when it is. The
  // channel reconnects in the background, but gRPC carries a connection attempt (its TCP
  // connect, each read of a TLS handshake) forward only while some thread waits on the channel:
  // calls fail at once while it is down, so without this wait nothing but gRPC's backup poller
  // (every 5 s) would, and an attempt with a TLS handshake would rarely finish within its
  // connect timeout.
  bool AwaitChannel(std::chrono::milliseconds wait) {
    return link_->channel->WaitForConnected(std::chrono::system_clock::now() + wait);
  }

  // Replaces the current session with none and waits until nothing holds the old one.
  void AwaitSessionEnd() {
    std::weak_ptr<const SessionTicket> old = link_->session();
    link_->set_session(std::make_shared<SessionTicket>());
    const uint64_t start = NowMs();
    uint64_t next_note = start + 5000;
    while (!old.expired() && !closing_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (NowMs() >= next_note) {
        Logger().warn("waiting for calls of the lost session to end ({} ms so far)",
                      NowMs() - start);
        next_note += 5000;
      }
    }
  }

  void StopSession() {
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      closing_.store(true);
      if (session_context_ != nullptr) session_context_->TryCancel();
    }
    stop_.notify_all();
    if (session_.joinable()) session_.join();
  }

  const std::shared_ptr<Link> link_;
  const RemoteOptions options_;
  const std::string host_;
  std::vector<ServiceTier> tiers_;   // set by Join; used by the session thread to rejoin
  std::string backend_id_;           // set by Join
  std::string previous_token_;       // the last session's token; used by the session thread
  std::string last_join_error_;      // why the last Join call failed; used by Join's caller
  std::vector<uint32_t> tier_ids_;   // guarded by segments_mutex_; ids of tiers_' segments
  std::atomic<int32_t> service_id_{-1};
  std::atomic<bool> connected_{false};

  std::shared_mutex segments_mutex_;
  std::shared_ptr<SegmentMemory> segments_[kMaxSegmentId + 1];  // guarded by segments_mutex_
  // Segments of peers on other hosts, attached on first use; guarded by segments_mutex_.
  std::shared_ptr<xnet::RemoteRegion> remotes_[kMaxSegmentId + 1];
  // Segments of other hosts that this client, without a transport, cannot reach (warned of
  // once); guarded by segments_mutex_.
  std::unordered_set<uint32_t> unreachable_;
  // The transport to other hosts (null with a protocol that stays on this host), and this
  // client's segments as it exposes them (set by Join, one per tier).
  const std::shared_ptr<xnet::Transport> transport_;
  std::vector<std::shared_ptr<xnet::ExposedMemory>> exposed_;

  std::mutex known_mutex_;
  std::unordered_map<std::string, Known> known_;  // guarded by known_mutex_
  // The service's shared directory, when this client is on its host; replaced on a rejoin
  // (read and written with std::atomic_load/store).
  std::shared_ptr<SharedDirectory> directory_;

  std::thread session_;
  std::mutex session_mutex_;
  std::condition_variable stop_;
  std::atomic<bool> closing_{false};
  grpc::ClientContext* session_context_ = nullptr;  // guarded by session_mutex_
};

int32_t OpenRemoteMeta(const std::string& address, const RemoteOptions& options,
                       std::shared_ptr<MetaInterface>* meta, std::string* why) {
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (options.tls) {
    TlsMaterial material;
    TlsPaths paths{options.tls_ca,  options.tls_crl,      options.tls_cert,
                   options.tls_key, options.tls_key_pass, options.tls_decrypter};
    if (!LoadTlsMaterial(paths, &material, why)) return ZVO_EINVAL;
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = material.ca_pem;
    ssl.pem_private_key = material.key_pem;
    ssl.pem_cert_chain = material.cert_pem;
    credentials = grpc::SslCredentials(ssl);
  }
  // Bytes to and from other hosts move through a transport the protocol names.
  std::shared_ptr<xnet::Transport> transport;
  if (xnet::IsNetworkProtocol(options.protocol)) {
    if (options.xnet_tls) {
      *why = "xnet_tls_enable: the UCX transport of this build cannot encrypt (its tcp transport "
             "has no TLS); refusing to move bytes between hosts unprotected";
      return ZVO_EPROTONOSUPPORT;
    }
    xnet::TransportOptions transport_options;
    transport_options.protocol = options.protocol;
    if (!xnet::ParseXnetUrl(options.xnet_url, &transport_options, why)) return ZVO_EINVAL;
    transport = xnet::Transport::Open(transport_options, why);
    if (!transport) return ZVO_EPROTONOSUPPORT;
  }
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
  arguments.SetMaxSendMessageSize(kMaxMessageBytes);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  // gRPC takes this for the least time a connection attempt may take (not a backoff).
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  // Every client gets a connection of its own (not one shared by all channels of the process).
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto link = std::make_shared<Link>();
  link->channel = grpc::CreateCustomChannel(address, credentials, arguments);
  link->stub = pb::MetaRpc::NewStub(link->channel);
  link->timeout = std::chrono::seconds(options.timeout_s != 0 ? options.timeout_s : kDefaultTimeoutS);
  *meta = std::make_shared<RemoteMeta>(std::move(link), options, std::move(transport));
  return ZVO_OK;
}

}  // namespace qor::zvo::engine
