// remote_meta.cpp: the client side of the meta service (see remote_meta.h): the calls, each one
// request (a batch split into requests that fit), and how a client is made.
#include "rpc/remote_meta.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "rpc/meta.grpc.pb.h"
#include "rpc/remote_channel.h"
#include "rpc/remote_meta_client.h"
#include "rpc/rpc_common.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

namespace {

Location LocationOf(const pb::Location& from) {
  Location to;
  to.address = from.address();
  to.service_id = from.service_id();
  to.medium = from.medium() == ZVO_MEDIA_DEVICE ? ZVO_MEDIA_DEVICE : ZVO_MEDIA_DRAM;
  return to;
}

}  // namespace

int32_t OpenRemoteMeta(const std::string& address, const RemoteOptions& options,
                       std::shared_ptr<MetaInterface>* meta, std::string* why) {
  std::shared_ptr<Link> link;
  std::shared_ptr<xnet::Transport> transport;
  const int32_t opened = OpenChannel(address, options, &link, &transport, why);
  if (opened != ZVO_OK) return opened;
  *meta = std::make_shared<RemoteMeta>(std::move(link), options, std::move(transport));
  return ZVO_OK;
}

int32_t OpenLeaderMeta(const RemoteOptions& options, std::shared_ptr<MetaInterface>* meta,
                       std::string* why) {
  const auto wait = std::chrono::milliseconds(std::max<uint32_t>(options.retry_ms, 1));
  std::unique_ptr<LeaderFollower> follower = LeaderFollower::Start(options, wait, why);
  if (!follower) return ZVO_ECONNREFUSED;
  std::string address;
  uint64_t term = 0;
  if (!follower->Leader(wait, &address, &term)) {
    *why = "no meta service leads on " + options.config_store_url + " (waited " +
           std::to_string(wait.count()) + " ms)";
    return ZVO_ECONNREFUSED;
  }
  std::shared_ptr<Link> link;
  std::shared_ptr<xnet::Transport> transport;
  const int32_t opened = OpenChannel(address, options, &link, &transport, why);
  if (opened != ZVO_OK) return opened;
  // The term is learnt from the leader's join reply: a leader seen here may have been replaced.
  *meta = std::make_shared<RemoteMeta>(std::move(link), options, std::move(transport),
                                       std::move(follower));
  return ZVO_OK;
}

// ---- memory ------------------------------------------------------------------------------------

std::shared_ptr<SegmentMemory> RemoteMeta::MakeSegment(uint64_t capacity, std::string* why) {
  static std::atomic<uint32_t> counter{0};
  const std::string name =
      "zelvo-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return SegmentMemory::CreateSealed(name, capacity, SegmentMemory::Sharing::kReadWrite, why);
}
// ---- calls -------------------------------------------------------------------------------------

int32_t RemoteMeta::Place(const std::string& key, uint64_t size, const ReplicateConfig& config,
                          int32_t service_id, WriteGrant* grant) {
  std::vector<WriteGrant> grants;
  const int32_t status = PlaceEach({key}, {size}, config, service_id, &grants)[0];
  if (status == ZVO_OK) *grant = std::move(grants[0]);
  return status;
}

bool RemoteMeta::PutsOnItself(const ReplicateConfig& config) const {
  const std::vector<int32_t>& preferred = config.preferredLocalServiceIDs;
  return config.replicaNum == 1 &&
         (preferred.empty() || (preferred.size() == 1 && preferred[0] == service_id_.load()));
}

std::vector<int32_t> RemoteMeta::PlaceEach(const std::vector<std::string>& keys,
                                           const std::vector<uint64_t>& sizes, const ReplicateConfig& config,
                                           int32_t /*service_id*/, std::vector<WriteGrant>* grants) {
  grants->clear();
  grants->resize(sizes.size());
  if (keys.size() != sizes.size()) return std::vector<int32_t>(sizes.size(), ZVO_EINVAL);
  // A batch that fills this client's own extents needs no round trip here (mostly); any other
  // is placed by the service.
  std::vector<Location> locations;
  std::vector<std::shared_ptr<ExtentClaim>> claims;
  if (PutsOnItself(config)) claims = extents_.ClaimEach(keys, sizes, &locations);
  if (claims.empty()) return PlaceAtService(keys, sizes, config, grants);
  for (size_t i = 0; i < sizes.size(); ++i) {
    WriteGrant& grant = (*grants)[i];
    grant.size = sizes[i];
    grant.replicas.push_back(locations[i]);
    grant.reservation = std::make_shared<Reservation>(Reservation{nullptr, std::move(claims[i])});
  }
  return std::vector<int32_t>(sizes.size(), ZVO_OK);
}

std::vector<int32_t> RemoteMeta::PlaceAtService(const std::vector<std::string>& keys,
                                                const std::vector<uint64_t>& sizes,
                                                const ReplicateConfig& config,
                                                std::vector<WriteGrant>* grants) {
  grants->clear();
  grants->resize(sizes.size());
  const auto runs = Runs(keys);
  if (runs.size() > 1) {
    grants->clear();
    return ByRuns<int32_t>(runs, [&](size_t begin, size_t end) {
      std::vector<WriteGrant> part;
      std::vector<int32_t> answers =
          PlaceAtService(Slice(keys, begin, end), Slice(sizes, begin, end), config, &part);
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
    grant.reservation = std::make_shared<Reservation>(Reservation{std::move(ticket), nullptr});
    if (grant.replicas.empty()) results[i] = ZVO_EPROTO;
  }
  return results;
}

int32_t RemoteMeta::Publish(const std::string& key, WriteGrant grant) {
  std::vector<WriteGrant> grants;
  grants.push_back(std::move(grant));
  return PublishEach({key}, &grants)[0];
}

std::vector<int32_t> RemoteMeta::PublishEach(const std::vector<std::string>& keys,
                                             std::vector<WriteGrant>* grants) {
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
  // Claims in extents and grants of the service are published by a call each (a batch is
  // usually all of one kind).
  std::vector<size_t> claimed;
  std::vector<std::string> claim_keys;
  std::vector<std::shared_ptr<ExtentClaim>> claims;
  std::vector<size_t> granted;
  std::vector<std::string> grant_keys;
  std::vector<std::shared_ptr<GrantTicket>> tickets;
  for (size_t i = 0; i < keys.size() && i < grants->size(); ++i) {
    auto reservation = std::static_pointer_cast<Reservation>((*grants)[i].reservation);
    (*grants)[i] = WriteGrant();
    if (!reservation) continue;
    if (reservation->claim) {
      claimed.push_back(i);
      claim_keys.push_back(keys[i]);
      claims.push_back(std::move(reservation->claim));
    } else if (reservation->grant) {
      granted.push_back(i);
      grant_keys.push_back(keys[i]);
      tickets.push_back(std::move(reservation->grant));
    }
  }
  if (!claimed.empty()) {
    const std::vector<int32_t> answers = extents_.Publish(claim_keys, std::move(claims));
    for (size_t n = 0; n < claimed.size(); ++n) results[claimed[n]] = answers[n];
  }
  if (!granted.empty()) {
    const std::vector<int32_t> answers = PublishGrants(grant_keys, std::move(tickets));
    for (size_t n = 0; n < granted.size(); ++n) results[granted[n]] = answers[n];
  }
  return results;
}

std::vector<int32_t> RemoteMeta::PublishGrants(const std::vector<std::string>& keys,
                                               std::vector<std::shared_ptr<GrantTicket>> grants) {
  std::vector<int32_t> results(keys.size(), ZVO_EINVAL);
  pb::PublishRequest request;
  std::vector<size_t> sent;
  std::vector<std::shared_ptr<GrantTicket>> tickets;
  // Grants are published in the session that placed them (one request serves one session;
  // a grant of an older session has gone with it).
  std::shared_ptr<const SessionTicket> session;
  for (size_t i = 0; i < keys.size() && i < grants.size(); ++i) {
    std::shared_ptr<GrantTicket> ticket = std::move(grants[i]);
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

int32_t RemoteMeta::FindForRead(const std::string& key, int32_t service_id, ReadGrant* grant) {
  std::vector<ReadGrant> grants;
  const int32_t status = FindEachForRead({key}, service_id, &grants)[0];
  if (status == ZVO_OK) *grant = std::move(grants[0]);
  return status;
}

std::vector<int32_t> RemoteMeta::FindEachForRead(const std::vector<std::string>& keys, int32_t /*service_id*/,
                                                 std::vector<ReadGrant>* grants) {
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
    if (shortcuts_.FindKnown(keys[i], &(*grants)[i])) continue;
    const SharedDirectory::Lookup lookup = shortcuts_.FindInDirectory(keys[i], &(*grants)[i]);
    if (lookup == SharedDirectory::Lookup::kFound) {
      shortcuts_.Remember(keys[i], (*grants)[i]);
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
    shortcuts_.Remember(keys[i], grant);
  }
  return results;
}

std::vector<int32_t> RemoteMeta::ContainsEach(const std::vector<std::string>& keys) {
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
    const SharedDirectory::Lookup lookup = shortcuts_.FindInDirectory(keys[i], &grant);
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

std::vector<ObjectRecord> RemoteMeta::Describe(const std::vector<std::string>& keys) {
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

std::vector<int32_t> RemoteMeta::Remove(const std::vector<std::string>& keys) {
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

int32_t RemoteMeta::RemoveAll() {
  pb::ServiceRequest request;
  pb::Status reply;
  const int32_t called = Call(*link_, &pb::MetaRpc::Stub::RemoveAll, request, &reply);
  return called != ZVO_OK ? called : reply.status();
}

std::vector<int32_t> RemoteMeta::AddLeases(const std::vector<std::string>& keys, uint64_t ttl_ms) {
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

std::vector<int32_t> RemoteMeta::DropLeases(const std::vector<std::string>& keys) {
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

std::vector<uint64_t> RemoteMeta::Allocate(const std::vector<std::string>& keys,
                                           const std::vector<uint64_t>& sizes, int32_t /*service_id*/,
                                           zvo_media medium, uint64_t lease_ms) {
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

int32_t RemoteMeta::PinRange(uint64_t address, uint64_t length, bool for_write, Hold* hold) {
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

int32_t RemoteMeta::Unpin(Hold* hold) {
  std::shared_ptr<void> target = hold->Take();
  if (!target) return ZVO_OK;
  return UnpinAt(*static_cast<PinTicket*>(target.get()));
}

std::vector<int32_t> RemoteMeta::Finish(const std::vector<std::string>& keys,
                                        const std::vector<int32_t>& results, int32_t /*service_id*/) {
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

std::vector<int32_t> RemoteMeta::ReportRepairs(const std::vector<uint64_t>& ids,
                                               const std::vector<int32_t>& results) {
  const size_t count = std::min(ids.size(), results.size());
  pb::RepairReport request;
  for (size_t i = 0; i < count; ++i) {
    request.add_ids(ids[i]);
    request.add_results(results[i]);
  }
  pb::StatusList reply;
  return Answers(Call(*link_, &pb::MetaRpc::Stub::RepairDone, request, &reply), reply, count);
}

void RemoteMeta::SetRepairSink(std::function<void(std::vector<RepairOrder>)> sink) {
  std::lock_guard<std::mutex> lock(repair_sink_mutex_);
  repair_sink_ = std::move(sink);
}

void RemoteMeta::HandOverRepairs(const pb::SessionBeat& beat) {
  std::vector<RepairOrder> orders;
  orders.reserve(static_cast<size_t>(beat.repairs_size()));
  for (const pb::RepairOrder& in : beat.repairs()) {
    RepairOrder order;
    order.id = in.id();
    order.key = in.key();
    order.size = in.size();
    order.stamp = in.stamp();
    order.source.address = in.source().address();
    order.source.service_id = in.source().service_id();
    order.source.medium = in.source().medium() == ZVO_MEDIA_DEVICE ? ZVO_MEDIA_DEVICE
                                                                   : ZVO_MEDIA_DRAM;
    order.target = in.target();
    order.session = sessions_ended_.load();
    orders.push_back(std::move(order));
  }
  std::lock_guard<std::mutex> lock(repair_sink_mutex_);
  // Without a sink (the handle is closing) the orders run out of time and go elsewhere.
  if (repair_sink_) repair_sink_(std::move(orders));
}

std::vector<int32_t> RemoteMeta::Answers(int32_t called, const pb::StatusList& reply, size_t count) {
  if (called != ZVO_OK) return std::vector<int32_t>(count, called);
  if (reply.status_size() != static_cast<int>(count)) return std::vector<int32_t>(count, ZVO_EPROTO);
  return std::vector<int32_t>(reply.status().begin(), reply.status().end());
}

}  // namespace qor::zvo::engine
