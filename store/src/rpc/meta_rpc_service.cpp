// meta_rpc_service.cpp: the meta service's request handlers (see meta_rpc_service.h).
#include "rpc/meta_rpc_service.h"

#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "block_stamp.h"
#include "clock.h"
#include "global_address.h"
#include "ha/change_journal.h"
#include "logging.h"
#include "observe/metrics.h"
#include "random_bytes.h"
#include "rpc/fd_handover.h"
#include "rpc/host_identity.h"
#include "rpc/join_admission.h"
#include "rpc/rpc_common.h"
#include "rpc/stamp_mirror.h"
#include "rpc/tls_files.h"
#include "segment_scan.h"
#include "xnet/transport.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

namespace {

// A client's address (gRPC's peer text) for a log line.
std::string From(const std::string& peer) {
  return peer.empty() ? "an unknown address" : Printable(peer);
}

void LogRefusal(const RpcCaller& caller, const std::string& why) {
  ServiceLogger().warn("meta service: refused a client from {}: {}", From(caller.peer), why);
}

// A call without a live session: the client's service left or this service restarted since.
grpc::Status NoSession() {
  CountRpcError(ZVO_ENOTCONN);
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no such session");
}

grpc::Status Refused(const std::string& why) {
  CountRpcError(ZVO_EINVAL);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, why);
}

void FillLocation(const Location& from, pb::Location* to) {
  to->set_address(from.address);
  to->set_service_id(from.service_id);
  to->set_medium(from.medium);
}

// Keys of a request, refused whole when there are too many or one is too long.
bool TakeKeys(const google::protobuf::RepeatedPtrField<std::string>& keys,
              std::vector<std::string>* out) {
  if (static_cast<size_t>(keys.size()) > kMaxBatch) return false;
  size_t total = 0;
  for (const std::string& key : keys) {
    if (key.size() > kMaxKeyBytes) return false;
    total += key.size();
  }
  if (total > kMaxRequestKeyBytes) return false;
  out->reserve(keys.size());
  for (const std::string& key : keys) out->push_back(key);
  return true;
}

// A descriptor that becomes readable when process `pid` ends; -1 when it cannot be watched.
int WatchProcess(int32_t pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// True when the process `pidfd` watches has ended (or cannot be watched).
bool ProcessEnded(int pidfd) {
  if (pidfd < 0) return true;
  struct pollfd ready = {pidfd, POLLIN, 0};
  return poll(&ready, 1, 0) != 0;
}

}  // namespace

// One client: its service, host, segments and what it holds at the meta.
struct RpcClient {
  ~RpcClient() {
    if (pidfd >= 0) close(pidfd);
  }
  int32_t service_id = -1;
  std::string token;  // kTokenBytes raw bytes
  std::string host;
  std::string peer;  // its address at join, as gRPC gave it (log lines name it); may be empty
  bool same_host = false;
  int pidfd = -1;         // watches the client's process (same host), or -1
  uint64_t joined_ms = 0;
  bool session_opened = false;  // guarded by MetaRpcService::mutex_
  // A rejoin: the token of the session it came back from and the ids its segments had there.
  // Until this session opens, a join that proves itself with them is the same client again,
  // whose reply to this join was lost (its call failed while the service learnt its segments).
  // Guarded by MetaRpcService::mutex_ (written before the client is listed, never after).
  std::string joined_from;
  std::vector<uint32_t> joined_from_ids;
  uint64_t fenced_ms = 0;       // when it was dropped for silence; guarded by mutex_
  std::string backend_id;
  uint64_t dram_bytes = 0;
  std::vector<std::shared_ptr<SegmentMemory>> segments;  // mapped here for stamps
  std::vector<std::pair<dev_t, ino_t>> files;            // the segments' files
  // A client on another host: its transport's address, and per segment where it exposes it and
  // the region this service writes stamps through.
  std::string xnet_address;
  std::vector<std::string> xnet_keys;
  std::vector<uint64_t> xnet_bases;
  std::vector<std::shared_ptr<xnet::RemoteRegion>> regions;
  uint64_t segment_epoch = 0;  // what writes into its segments name (JoinRequest.segment_epoch)
  // Set when the client is dropped: stamp writes to its segments stop (nobody reads them).
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  std::unordered_map<uint64_t, WriteGrant> grants;       // placed, not yet published
  std::unordered_map<uint64_t, Hold> pins;               // two-phase copies in progress
  // Room in its own segment it fills without asking, by id; guarded by MetaRpcService::mutex_.
  std::unordered_map<uint64_t, std::shared_ptr<Extent>> extents;
  uint64_t next_id = 1;
  bool gone = false;
  // Its writes into other clients' memory carry this (random, never 0); once it is fenced, the
  // other clients refuse them.
  uint64_t writer_serial = 0;
  // How many serials of refused_log_ this client was told of (at its join, then by its
  // session); guarded by MetaRpcService::mutex_.
  uint64_t refusals_told = 0;
};

// The room a writer was granted (its grants and pins) while some of its writes to other hosts
// may still be on the way: placed again once every client live when it was held confirmed that
// it refuses the writer's serial (or, failing that, after kFenceHoldMs).
struct HeldRoom {
  int32_t service_id = -1;
  uint64_t serial = 0;
  uint64_t since_ms = 0;
  std::unordered_map<uint64_t, WriteGrant> grants;
  std::unordered_map<uint64_t, Hold> pins;
  std::unordered_map<uint64_t, std::shared_ptr<Extent>> extents;
  std::vector<std::shared_ptr<RpcClient>> due;  // who has not confirmed yet
};

MetaRpcService::MetaRpcService(std::shared_ptr<Meta> meta)
    : meta_(std::move(meta)),
      incarnation_(RandomWord()),
      host_(HostIdentity()),
      stamp_mirror_(std::make_shared<StampMirror>()) {
  reaper_ = std::thread([this] { Reap(); });
  beater_ = std::thread([this] { Beat(); });
  // Clients take repair orders through their sessions: new orders wake the sessions at once.
  meta_->EnableRepair([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++repair_rings_;
    }
    beat_.notify_all();
  });
}

MetaRpcService::~MetaRpcService() {
  meta_->EnableRepair(nullptr);  // returns once no call of the wake above runs
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  reaper_wake_.notify_all();
  beat_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  if (beater_.joinable()) beater_.join();  // once every session is done
}

void MetaRpcService::Shutdown() {
  if (directory_) directory_->Retire();  // clients ask, and find the service gone
  if (journal_) journal_->Close();       // followers' streams end
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  beat_.notify_all();
  reaper_wake_.notify_all();
}

size_t MetaRpcService::client_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

size_t MetaRpcService::fenced_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fenced_.size();
}

// ---- services ----

grpc::Status MetaRpcService::Join(const RpcCaller& caller, const pb::JoinRequest& request,
                                  pb::JoinReply* reply) {
  std::string why;
  if (!PeerAdmitted(caller, &why)) {
    LogRefusal(caller, why);
    CountRpcError(ZVO_EACCES);
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
  }
  if (leading_ && !leading_()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "this meta service no longer leads");
  }
  if (request.segments_size() > 2) return Refused("at most one segment per tier");
  // A client that says it is on this host is given shared memory and its process is watched:
  // it must connect from this host, as this service's user (or root), from the process it
  // names.
  if (request.host() == host_ && !caller.peer.empty() &&
      !LocalPeerAdmitted(caller.peer, request.pid(), &why)) {
    LogRefusal(caller, why);
    CountRpcError(ZVO_EACCES);
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
  }
  if (request.host().size() > kMaxNameBytes || request.backend_id().size() > kMaxNameBytes) {
    return Refused("host or backend id too long");
  }
  auto client = std::make_shared<RpcClient>();
  client->host = request.host();
  client->backend_id = request.backend_id();
  std::vector<ServiceTier> tiers;
  const bool remote = request.host() != host_;
  std::shared_ptr<xnet::Transport> transport;
  if (remote && request.segments_size() != 0) {
    if (request.xnet_address().empty() || request.xnet_address().size() > kMaxXnetBytes ||
        !xnet::IsNetworkProtocol(request.protocol())) {
      reply->set_status(ZVO_EPROTONOSUPPORT);
      reply->set_why("a client on another host brings segments only with a transport "
                     "(protocol host_tcp or host_rdma)");
      LogRefusal(caller, reply->why());
      return grpc::Status::OK;
    }
    transport = TransportFor(request.protocol(), &why);
    if (!transport) {
      reply->set_status(ZVO_EPROTONOSUPPORT);
      reply->set_why("no transport here for protocol " + request.protocol() + ": " + why);
      LogRefusal(caller, reply->why());
      return grpc::Status::OK;
    }
    client->xnet_address = request.xnet_address();
    client->segment_epoch = request.segment_epoch();
  }
  for (const pb::SegmentOffer& offer : request.segments()) {
    if (offer.medium() > ZVO_MEDIA_DRAM) return Refused("unknown medium");
    ServiceTier tier;
    tier.medium = static_cast<zvo_media>(offer.medium());
    if (remote) {
      // A segment of another host: its stamps are kept here and written there through the
      // transport.
      if (offer.xnet_key().empty() || offer.xnet_key().size() > kMaxXnetBytes) {
        return Refused("a segment of another host comes with its transport key");
      }
      std::shared_ptr<xnet::RemoteRegion> region =
          transport->Attach(request.xnet_address(), offer.xnet_base(), offer.capacity(),
                            offer.xnet_key(), &why, request.segment_epoch());
      if (region) {
        auto target = std::make_shared<const StampMirror::Target>(
            StampMirror::Target{transport, region});
        tier.memory = SegmentMemory::MapMirrored(
            offer.capacity(),
            [mirror = stamp_mirror_, target, dropped = client->dropped](
                const uint8_t* from, uint64_t offset, uint64_t length, bool commits) {
              if (!dropped->load()) mirror->Record(target, offset, from, length, commits);
            },
            &why);
      }
      if (!tier.memory || tier.memory->capacity() != offer.capacity()) {
        reply->set_status(ZVO_EINVAL);
        reply->set_why("cannot attach the client's segment: " +
                       Printable(tier.memory ? "its size is not whole pages" : why));
        LogRefusal(caller, reply->why());
        return grpc::Status::OK;
      }
      client->xnet_keys.push_back(offer.xnet_key());
      client->xnet_bases.push_back(offer.xnet_base());
      client->regions.push_back(std::move(region));
      // No file here: the segment's id stands for it (unique while the segment lives).
      client->segments.push_back(tier.memory);
      client->files.emplace_back(static_cast<dev_t>(-1), static_cast<ino_t>(tier.memory->id()));
      if (tier.medium == ZVO_MEDIA_DRAM) client->dram_bytes += offer.capacity();
      tiers.push_back(std::move(tier));
      continue;
    }
    std::pair<dev_t, ino_t> file;
    int32_t refusal = ZVO_EINVAL;
    // Through the local socket, the segment comes as the descriptor its process handed over:
    // the service maps that very file, opening no path.
    int handed = -1;
    if (caller.local) {
      handed = handover_ ? handover_->Take(offer.handed_over(), request.pid()) : -1;
      if (handed < 0) {
        reply->set_status(ZVO_EINVAL);
        reply->set_why("no segment handed over by process " + std::to_string(request.pid()) +
                       " under the handle offered (unknown, expired or taken)");
        LogRefusal(caller, reply->why());
        return grpc::Status::OK;
      }
    }
    tier.memory = AttachOfferedFile(offer.path(), offer.capacity(), offer.previous_id(),
                                    request.pid(), directory_ ? &directory_->memory() : nullptr,
                                    &file, &refusal, &why, handed);
    if (!tier.memory) {
      reply->set_status(refusal);
      reply->set_why(why);
      LogRefusal(caller, reply->why());
      return grpc::Status::OK;
    }
    if (std::find(client->files.begin(), client->files.end(), file) != client->files.end()) {
      reply->set_status(ZVO_EEXIST);
      reply->set_why("the request offers the segment " + Printable(offer.path()) + " twice");
      LogRefusal(caller, reply->why());
      return grpc::Status::OK;
    }
    if (tier.medium == ZVO_MEDIA_DRAM) client->dram_bytes += offer.capacity();
    client->segments.push_back(tier.memory);
    client->files.push_back(file);
    tiers.push_back(std::move(tier));
  }
  // A file that a client holds (live, or dropped and fenced) is refused, unless the request
  // proves it comes from that client: the old session's token, and the segment ids it had.
  // That is the same client coming back, whose old entry goes first (its files stay: they
  // are the new entry's).
  auto held_by = [&](const RpcClient& other) {
    reply->set_status(ZVO_EEXIST);
    reply->set_why("a segment offered is already a segment of client " +
                   std::to_string(other.service_id));
    LogRefusal(caller, reply->why());
    CountRpcError(ZVO_EEXIST);
    return grpc::Status::OK;
  };
  // `other` came from the session the request proves itself with, and never heard so.
  auto retried = [&](const RpcClient& other) {
    return !other.session_opened && other.host == client->host &&
           request.previous_token().size() == kTokenBytes &&
           request.previous_token() == other.joined_from;
  };
  auto proves = [&](const RpcClient& other, size_t i, uint32_t held_id) {
    const uint32_t previous_id = request.segments(static_cast<int>(i)).previous_id();
    const bool same = request.previous_token().size() == kTokenBytes &&
                      request.previous_token() == other.token && previous_id == held_id;
    const bool again = retried(other) && i < other.joined_from_ids.size() &&
                       previous_id == other.joined_from_ids[i];
    return (same || again) && other.files.size() == client->files.size() &&
           other.host == client->host;
  };
  std::shared_ptr<RpcClient> replaced;
  bool replaced_fenced = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto* table : {&clients_, &fenced_}) {
      for (const auto& [token, other] : *table) {
        for (size_t i = 0; i < client->files.size(); ++i) {
          const auto held = std::find(other->files.begin(), other->files.end(), client->files[i]);
          if (held == other->files.end()) continue;
          const uint32_t held_id = other->segments[held - other->files.begin()]->id();
          if (proves(*other, i, held_id) && (!replaced || replaced == other)) {
            replaced = other;
            replaced_fenced = table == &fenced_;
            continue;
          }
          return held_by(*other);
        }
      }
    }
    if (replaced && replaced_fenced) fenced_.erase(replaced->token);
  }
  bool proven = replaced != nullptr;  // the request came from an earlier session of the client
  if (replaced && replaced_fenced) {
    Release(replaced);
    ServiceLogger().info("meta service: client {} is back from {} after it was dropped",
                         replaced->service_id, From(caller.peer));
  } else if (replaced) {
    Drop(replaced, "it joined again", Going::kReplaced);
  }
  // A client that comes back without its old segments (a client without memory, or one of
  // another host, whose segments are exposed anew) lets go of what its old session fenced, or
  // of its old session itself when this service has not seen it end yet.
  if (!replaced && request.previous_token().size() == kTokenBytes) {
    std::shared_ptr<RpcClient> old;
    std::shared_ptr<RpcClient> live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = fenced_.find(request.previous_token());
      if (it == fenced_.end()) {
        it = std::find_if(fenced_.begin(), fenced_.end(),
                          [&](const auto& entry) { return retried(*entry.second); });
      }
      if (it != fenced_.end() && it->second->host == client->host) {
        old = it->second;
        fenced_.erase(it);
      }
      auto found = clients_.find(request.previous_token());
      if (found == clients_.end()) {
        found = std::find_if(clients_.begin(), clients_.end(),
                             [&](const auto& entry) { return retried(*entry.second); });
      }
      if (found != clients_.end() && found->second->host == client->host) live = found->second;
    }
    if (old || live) proven = true;
    if (old) Release(old);
    if (live) Drop(live, "it joined again", Going::kReplaced);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stopping");
  // Another join of the same files may have come in meanwhile: the first one keeps them.
  for (const auto* table : {&clients_, &fenced_}) {
    for (const auto& [token, other] : *table) {
      for (const auto& file : client->files) {
        if (std::find(other->files.begin(), other->files.end(), file) != other->files.end()) {
          return held_by(*other);
        }
      }
    }
  }
  if (request.max_dram_bytes() != 0) {
    uint64_t host_dram = client->dram_bytes;
    for (const auto& [token, other] : clients_) {
      if (other->host == client->host) host_dram += other->dram_bytes;
    }
    if (host_dram > request.max_dram_bytes()) {
      reply->set_status(ZVO_ENOMEM);
      reply->set_why("the clients of this host would hold more DRAM than max_dram_size");
      return grpc::Status::OK;
    }
  }
  int32_t service_id = -1;
  const int32_t joined = meta_->Join(tiers, &service_id, client->backend_id);
  reply->set_status(joined);
  if (joined != ZVO_OK) return grpc::Status::OK;
  client->service_id = service_id;
  client->peer = caller.peer;
  meta_->RecordServiceOrigin(service_id, caller.peer,
                             !remote && !caller.peer.empty() ? request.pid() : 0);
  if (proven) {
    client->joined_from = request.previous_token();
    for (const pb::SegmentOffer& offer : request.segments()) {
      client->joined_from_ids.push_back(offer.previous_id());
    }
  }
  do {
    client->token = RandomBytes(kTokenBytes);
  } while (clients_.count(client->token) != 0 || fenced_.count(client->token) != 0);
  client->same_host = !remote;
  if (!remote) client->pidfd = WatchProcess(request.pid());
  clients_[client->token] = client;
  do {
    client->writer_serial = RandomWord();
  } while (client->writer_serial == 0);
  reply->set_writer_serial(client->writer_serial);
  for (uint64_t serial : refused_log_) reply->add_refused_writers(serial);
  client->refusals_told = refusals_logged_;
  reply->set_service_id(service_id);
  reply->set_token(client->token);
  reply->set_incarnation(incarnation_);
  reply->set_term(term_);
  if (directory_) {
    reply->set_directory_path(directory_->path());
    reply->set_directory_bytes(directory_->capacity());
  }
  for (const auto& memory : client->segments) reply->add_segment_ids(memory->id());
  // Segments that outlived an earlier service (or session) hold objects published then: learnt
  // again, here by a scan, or from the client's report for segments of another host.
  for (int i = 0; i < request.segments_size(); ++i) {
    if (request.segments(i).previous_id() != 0 && remote) reply->set_report_segments(true);
    if (request.segments(i).previous_id() == 0 || remote) continue;
    const auto& memory = client->segments[static_cast<size_t>(i)];
    const size_t recovered = meta_->Recover(memory->id(), ScanStamps(*memory));
    if (recovered != 0) {
      ServiceLogger().info("meta service: {} objects found again in segment {} of client {}",
                           recovered, memory->id(), service_id);
    }
  }
  client->joined_ms = NowMs();  // its session is due from now on, after any recovery
  ServiceLogger().info("meta service: client {} joined (pid {}, {} segments, {} bytes of DRAM) "
                       "from {} on {}",
                       service_id, request.pid(), client->segments.size(), client->dram_bytes,
                       From(caller.peer), remote ? "another host" : "this host");
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::OpenSession(const RpcCaller& caller, SessionStream* stream) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  auto open = std::make_unique<OpenStream>();
  open->client = std::move(client);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The beat thread ends with the last session once the service stops.
    if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the service is stopping");
    open->stream.reset(stream);
    open->gone_seen = gone_segments_.size();
    open->rings_seen = repair_rings_;
    open->due_ms = NowMs() + kSessionBeatMs;
    open->client->session_opened = true;
    sessions_.emplace(stream, std::move(open));
  }
  beat_.notify_all();
  return grpc::Status::OK;
}

void MetaRpcService::SessionWritten(SessionStream* stream, bool ok) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(stream);
    if (it == sessions_.end()) return;
    it->second->writing = false;
    it->second->failed = it->second->failed || !ok;
    it->second->due_ms = NowMs() + kSessionBeatMs;
  }
  beat_.notify_all();
}

void MetaRpcService::SessionCancelled(SessionStream* stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(stream);
    if (it == sessions_.end()) return;
    it->second->failed = true;
  }
  beat_.notify_all();
}

bool MetaRpcService::SessionDone(SessionStream* stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(stream);
    if (it == sessions_.end()) return false;
    it->second->done = true;
  }
  beat_.notify_all();
  return true;
}

namespace {

// A session run on its caller's thread: every beat goes to the caller's `write` there and then.
class CallingThreadStream final : public SessionStream {
 public:
  CallingThreadStream(MetaRpcService& service,
                      const std::function<bool(const pb::SessionBeat&)>& write)
      : service_(service), write_(write) {}
  void Write(const pb::SessionBeat& beat) override { service_.SessionWritten(this, write_(beat)); }
  void End() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
  }
  // Waits until End, telling the service once when `cancelled` answers true.
  void AwaitEnd(const std::function<bool()>& cancelled) {
    bool told = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ended_cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return ended_; })) {
      if (told || !cancelled()) continue;
      told = true;
      lock.unlock();
      service_.SessionCancelled(this);
      lock.lock();
    }
  }

 private:
  MetaRpcService& service_;
  const std::function<bool(const pb::SessionBeat&)>& write_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;  // guarded by mutex_
};

}  // namespace

grpc::Status MetaRpcService::Session(const RpcCaller& caller,
                                     const std::function<bool(const pb::SessionBeat&)>& write,
                                     const std::function<bool()>& cancelled) {
  auto stream = std::make_unique<CallingThreadStream>(*this, write);
  const grpc::Status opened = OpenSession(caller, stream.get());
  if (!opened.ok()) return opened;
  CallingThreadStream* running = stream.release();  // the service's from now on
  running->AwaitEnd(cancelled);
  SessionDone(running);  // deleted by the beat thread from here on
  return grpc::Status::OK;
}

void MetaRpcService::TellSession(OpenStream& open, pb::SessionBeat* beat) {
  RpcClient& client = *open.client;
  beat->set_incarnation(incarnation_);
  for (; open.gone_seen < gone_segments_.size(); ++open.gone_seen) {
    beat->add_gone_segments(gone_segments_[open.gone_seen]);
  }
  // Serials logged since it was last told (those trimmed from the log meanwhile are lost to it:
  // their writers' room is held until their own hold runs out).
  const uint64_t first_kept = refusals_logged_ - refused_log_.size();
  for (uint64_t i = std::max(client.refusals_told, first_kept); i < refusals_logged_; ++i) {
    beat->add_refuse_writers(refused_log_[static_cast<size_t>(i - first_kept)]);
  }
  client.refusals_told = refusals_logged_;
  open.rings_seen = repair_rings_;
  for (const auto& [id, extent] : client.extents) {
    if (extent->asked_back()) beat->add_extents_asked_back(id);
  }
}

void MetaRpcService::Beat() {
  struct Due {
    OpenStream* open;
    pb::SessionBeat beat;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const uint64_t now = NowMs();
    uint64_t next_ms = now + kSessionBeatMs;
    std::vector<Due> writes;
    std::vector<OpenStream*> ends;
    std::vector<std::unique_ptr<OpenStream>> gone;
    // A term that ended gives no orders (nor anything else): its sessions end, and their
    // clients look for the next leader. (Asked only with sessions open: leading_ is set before
    // serving, not before this thread starts.)
    const bool over = stopping_ || (!sessions_.empty() && leading_ && !leading_());
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      OpenStream& open = *it->second;
      if (open.done) {
        gone.push_back(std::move(it->second));
        it = sessions_.erase(it);
        continue;
      }
      ++it;
      if (open.writing || open.ended) continue;
      if (over || open.failed || open.client->gone) {
        open.ended = true;
        ends.push_back(&open);
        continue;
      }
      const bool news = gone_segments_.size() > open.gone_seen ||
                        repair_rings_ != open.rings_seen ||
                        refusals_logged_ > open.client->refusals_told;
      if (!news && now < open.due_ms) {
        next_ms = std::min(next_ms, open.due_ms);
        continue;
      }
      open.writing = true;
      writes.push_back({&open, {}});
      TellSession(open, &writes.back().beat);
    }
    if (writes.empty() && ends.empty() && gone.empty()) {
      if (stopping_ && sessions_.empty()) return;
      beat_.wait_for(lock, std::chrono::milliseconds(next_ms - now));
      continue;
    }
    const bool stopping = stopping_;
    lock.unlock();
    // Every beat carries the orders made for its client since the last (a ring only hurries
    // them). Orders in a beat that never arrives run out of time and are made again.
    for (Due& due : writes) {
      for (const RepairOrder& order : meta_->TakeRepairOrders(due.open->client->service_id)) {
        pb::RepairOrder* out = due.beat.add_repairs();
        out->set_id(order.id);
        out->set_key(order.key);
        out->set_size(order.size);
        out->set_stamp(order.stamp);
        FillLocation(order.source, out->mutable_source());
        out->set_target(order.target);
      }
    }
    if (directory_ && !writes.empty()) directory_->Beat();
    for (Due& due : writes) due.open->stream->Write(due.beat);
    for (OpenStream* open : ends) open->stream->End();
    std::vector<std::shared_ptr<RpcClient>> ended;
    for (auto& open : gone) {
      if (!stopping) ended.push_back(std::move(open->client));
      open.reset();
    }
    lock.lock();
    if (!ended.empty()) {
      sessions_ended_.insert(sessions_ended_.end(), ended.begin(), ended.end());
      reaper_wake_.notify_all();
    }
  }
}

grpc::Status MetaRpcService::GiveUp(const RpcCaller& caller, const pb::ServiceRequest&,
                                    pb::Status* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client->gone) HoldForRefusals(*client);
  }
  beat_.notify_all();
  Drop(client, "it gave up its session: writes of it to another host did not end in time",
       Going::kGone);
  reply->set_status(ZVO_OK);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Leave(const RpcCaller& caller, const pb::ServiceRequest&,
                                   pb::Status* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  Drop(client, "it left", Going::kGone);
  reply->set_status(ZVO_OK);
  return grpc::Status::OK;
}

// ---- one-step writes ----

grpc::Status MetaRpcService::Place(const RpcCaller& caller, const pb::PlaceRequest& request,
                                   pb::PlaceReply* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys) || request.keys_size() != request.sizes_size() ||
      request.config().preferred_size() > kMaxReplicas) {
    return Refused("keys and sizes do not pair up, or too many");
  }
  ReplicateConfig config;
  config.replicaNum =
      static_cast<uint16_t>(std::min<uint32_t>(request.config().replica_num(), 65535));
  config.preferredLocalServiceIDs.assign(request.config().preferred().begin(),
                                         request.config().preferred().end());
  for (size_t i = 0; i < keys.size(); ++i) {
    pb::Grant* answer = reply->add_grants();
    WriteGrant grant;
    const int32_t placed = meta_->Place(keys[i], request.sizes(static_cast<int>(i)), config,
                                        client->service_id, &grant);
    answer->set_status(placed);
    if (placed != ZVO_OK) continue;
    for (const Location& replica : grant.replicas) FillLocation(replica, answer->add_replicas());
    std::lock_guard<std::mutex> lock(mutex_);
    if (client->gone) {
      answer->set_status(ZVO_ENOTCONN);
      continue;
    }
    if (client->grants.size() + client->pins.size() >= kMaxOpenGrants) {
      answer->set_status(ZVO_EBUSY);  // the grant goes here: its room is free again
      continue;
    }
    const uint64_t id = client->next_id++;
    client->grants.emplace(id, std::move(grant));
    answer->set_grant_id(id);
  }
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Publish(const RpcCaller& caller, const pb::PublishRequest& request,
                                     pb::StatusList* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys) || request.grant_ids_size() != request.keys_size()) {
    return Refused("keys and grants do not pair up");
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    WriteGrant grant;
    if (!TakeGrant(*client, request.grant_ids(static_cast<int>(i)), &grant)) {
      reply->add_status(ZVO_EINVAL);
      continue;
    }
    reply->add_status(meta_->Publish(keys[i], std::move(grant)));
  }
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Abandon(const RpcCaller& caller, const pb::AbandonRequest& request,
                                     pb::Status* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  WriteGrant grant;
  reply->set_status(TakeGrant(*client, request.grant_id(), &grant) ? ZVO_OK : ZVO_ENOENT);
  return grpc::Status::OK;
}

// ---- extents ----

grpc::Status MetaRpcService::TakeExtent(const RpcCaller& caller, const pb::ExtentRequest& request,
                                        pb::ExtentReply* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  if (static_cast<size_t>(request.returned_size()) > kMaxBatch) return Refused("too many extents");
  ReturnExtents(*client, request.returned());
  reply->set_status(ZVO_OK);
  if (request.need() != 0) GrantExtent(*client, request.need(), request.ahead(), reply);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::PublishInExtent(const RpcCaller& caller,
                                             const pb::ExtentPublishRequest& request,
                                             pb::ExtentPublishReply* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  std::vector<std::string> keys;
  const int count = request.keys_size();
  if (!TakeKeys(request.keys(), &keys) || request.extent_ids_size() != count ||
      request.offsets_size() != count || request.sizes_size() != count ||
      request.lengths_size() != count ||
      static_cast<size_t>(request.returned_size()) > kMaxBatch) {
    return Refused("keys, extents, offsets, sizes and lengths do not pair up, or too many");
  }
  for (int i = 0; i < count; ++i) {
    const std::shared_ptr<Extent> extent = FindExtent(*client, request.extent_ids(i));
    if (!extent) {
      reply->add_status(ZVO_ENOENT);
      continue;
    }
    // The writer laid the object out as the service will stamp it, or it would write its next
    // object where this one's stamp and key go.
    const uint64_t size = request.sizes(i);
    const uint64_t length = StampedLength(size, keys[static_cast<size_t>(i)].size());
    if (length == 0 || request.lengths(i) != length) {
      reply->add_status(ZVO_EINVAL);
      continue;
    }
    reply->add_status(
        meta_->PublishInExtent(keys[static_cast<size_t>(i)], size, *extent, request.offsets(i)));
  }
  ReturnExtents(*client, request.returned());
  if (request.next_need() != 0) {
    GrantExtent(*client, request.next_need(), 0, reply->mutable_next(), /*make_room=*/false);
  }
  for (uint64_t id : ExtentsAskedBack(*client)) reply->add_asked_back(id);
  return grpc::Status::OK;
}

// ---- reads ----

grpc::Status MetaRpcService::FindForRead(const RpcCaller& caller, const pb::KeysRequest& request,
                                         pb::FindReply* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys)) return Refused("batch too large");
  for (const std::string& key : keys) {
    pb::Found* found = reply->add_found();
    ReadGrant grant;
    const int32_t status = meta_->FindForRead(key, client->service_id, &grant);
    found->set_status(status);
    if (status != ZVO_OK) continue;
    found->set_size(grant.size);
    found->set_stamp(grant.stamp);
    FillLocation(grant.location, found->mutable_location());
    // The grant's hold goes here: the reader relies on the block's stamp instead.
  }
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::ContainsEach(const RpcCaller& caller, const pb::KeysRequest& request,
                                          pb::StatusList* reply) {
  if (!Caller(caller)) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys)) return Refused("batch too large");
  for (int32_t present : meta_->ContainsEach(keys)) reply->add_status(present);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Describe(const RpcCaller& caller, const pb::KeysRequest& request,
                                      pb::RecordList* reply) {
  if (!Caller(caller)) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys)) return Refused("batch too large");
  for (const ObjectRecord& record : meta_->Describe(keys)) {
    pb::Record* out = reply->add_records();
    out->set_size(record.size);
    for (const Location& replica : record.replicas) FillLocation(replica, out->add_replicas());
  }
  return grpc::Status::OK;
}

// ---- removal and leases ----

grpc::Status MetaRpcService::Remove(const RpcCaller& caller, const pb::KeysRequest& request,
                                    pb::StatusList* reply) {
  if (!Caller(caller)) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys)) return Refused("batch too large");
  for (int32_t status : meta_->Remove(keys)) reply->add_status(status);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::RemoveAll(const RpcCaller& caller, const pb::ServiceRequest&,
                                       pb::Status* reply) {
  if (!Caller(caller)) return NoSession();
  reply->set_status(meta_->RemoveAll());
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::AddLeases(const RpcCaller& caller, const pb::LeaseRequest& request,
                                       pb::StatusList* reply) {
  if (!Caller(caller)) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys)) return Refused("batch too large");
  for (int32_t status : meta_->AddLeases(keys, request.ttl_ms())) reply->add_status(status);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::DropLeases(const RpcCaller& caller, const pb::LeaseRequest& request,
                                        pb::StatusList* reply) {
  if (!Caller(caller)) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys)) return Refused("batch too large");
  for (int32_t status : meta_->DropLeases(keys)) reply->add_status(status);
  return grpc::Status::OK;
}

// ---- two-phase writes ----

grpc::Status MetaRpcService::Allocate(const RpcCaller& caller, const pb::AllocateRequest& request,
                                      pb::AddressList* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys) || request.sizes_size() != request.keys_size()) {
    return Refused("keys and sizes do not pair up");
  }
  if (request.medium() > ZVO_MEDIA_DRAM) {
    for (size_t i = 0; i < keys.size(); ++i) reply->add_addresses(0);
    return grpc::Status::OK;
  }
  const std::vector<uint64_t> sizes(request.sizes().begin(), request.sizes().end());
  for (uint64_t address : meta_->Allocate(keys, sizes, client->service_id,
                                          static_cast<zvo_media>(request.medium()),
                                          request.lease_ms())) {
    reply->add_addresses(address);
  }
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::PinRange(const RpcCaller& caller, const pb::PinRequest& request,
                                      pb::PinReply* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  Hold hold;
  const int32_t status =
      meta_->PinRange(request.address(), request.length(), request.for_write(), &hold);
  reply->set_status(status);
  if (status != ZVO_OK) return grpc::Status::OK;
  std::lock_guard<std::mutex> lock(mutex_);
  if (client->gone) {
    reply->set_status(ZVO_ENOTCONN);
    return grpc::Status::OK;
  }
  if (client->grants.size() + client->pins.size() >= kMaxOpenGrants) {
    reply->set_status(ZVO_EBUSY);
    return grpc::Status::OK;
  }
  const uint64_t id = client->next_id++;
  client->pins.emplace(id, std::move(hold));
  reply->set_pin_id(id);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Unpin(const RpcCaller& caller, const pb::UnpinRequest& request,
                                   pb::Status* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  Hold hold;  // released after the lock (declared first, destroyed last)
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = client->pins.find(request.pin_id());
  if (it == client->pins.end()) {
    reply->set_status(ZVO_ENOENT);
    return grpc::Status::OK;
  }
  hold = std::move(it->second);
  client->pins.erase(it);
  reply->set_status(ZVO_OK);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Finish(const RpcCaller& caller, const pb::FinishRequest& request,
                                    pb::StatusList* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  std::vector<std::string> keys;
  if (!TakeKeys(request.keys(), &keys) || request.results_size() != request.keys_size()) {
    return Refused("keys and results do not pair up");
  }
  const std::vector<int32_t> results(request.results().begin(), request.results().end());
  for (int32_t status : meta_->Finish(keys, results, client->service_id)) {
    reply->add_status(status);
  }
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::DescribeSegment(const RpcCaller& caller,
                                             const pb::SegmentRequest& request,
                                             pb::SegmentReply* reply) {
  if (!Caller(caller)) return NoSession();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [token, client] : clients_) {
    for (const auto& memory : client->segments) {
      if (memory->id() != request.segment_id()) continue;
      reply->set_status(ZVO_OK);
      reply->set_path(memory->path());
      reply->set_inode(memory->inode());
      reply->set_capacity(memory->capacity());
      reply->set_host(client->host);
      const size_t index = static_cast<size_t>(&memory - client->segments.data());
      if (index < client->xnet_keys.size()) {
        reply->set_xnet_address(client->xnet_address);
        reply->set_xnet_key(client->xnet_keys[index]);
        reply->set_xnet_base(client->xnet_bases[index]);
        reply->set_segment_epoch(client->segment_epoch);
      }
      return grpc::Status::OK;
    }
  }
  reply->set_status(ZVO_ENOENT);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Recover(const RpcCaller& caller, const pb::RecoverRequest& request,
                                     pb::Status* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  if (static_cast<size_t>(request.objects_size()) > kMaxBatch) return Refused("batch too large");
  std::shared_ptr<SegmentMemory> memory;
  for (const auto& own : client->segments) {
    if (own->id() == request.segment_id()) memory = own;
  }
  // Segments of this host are scanned here, never taken on a client's word.
  if (!memory || client->same_host) {
    reply->set_status(ZVO_ENOENT);
    return grpc::Status::OK;
  }
  std::vector<FoundObject> found;
  found.reserve(static_cast<size_t>(request.objects_size()));
  size_t key_bytes = 0;
  for (const pb::FoundEntry& entry : request.objects()) {
    key_bytes += entry.key().size();
    if (entry.key().empty() || entry.key().size() > kMaxKeyBytes || key_bytes > kMaxRequestKeyBytes ||
        entry.stamp() == 0 || entry.size() == 0 || entry.offset() >= memory->capacity() ||
        entry.size() > memory->capacity() - entry.offset()) {
      return Refused("a reported object does not fit the segment");
    }
    found.push_back(FoundObject{entry.offset(), entry.size(), entry.stamp(), entry.key()});
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client->joined_ms = NowMs();  // reporting: its session is due after the last report
  }
  const size_t recovered = meta_->Recover(memory->id(), found);
  if (recovered != 0) {
    ServiceLogger().info("meta service: {} objects reported again in segment {} of client {}",
                         recovered, memory->id(), client->service_id);
  }
  reply->set_status(ZVO_OK);
  return grpc::Status::OK;
}

// ---- repair ----

grpc::Status MetaRpcService::RepairDone(const RpcCaller& caller, const pb::RepairReport& request,
                                        pb::StatusList* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  if (request.ids_size() != request.results_size() ||
      static_cast<size_t>(request.ids_size()) > kMaxBatch) {
    return Refused("ids and results do not pair up, or too many");
  }
  for (int i = 0; i < request.ids_size(); ++i) {
    // The caller's service from its session token, never from the request: a client reports
    // only its own orders.
    reply->add_status(meta_->CompleteRepair(request.ids(i), client->service_id,
                                            request.results(i)));
  }
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::ConfirmRefusals(const RpcCaller& caller,
                                             const pb::RefusedWriters& request,
                                             pb::Status* reply) {
  std::shared_ptr<RpcClient> client = Caller(caller);
  if (!client) return NoSession();
  if (static_cast<size_t>(request.serials_size()) > kMaxBatch) return Refused("too many serials");
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint64_t serial : request.serials()) {
    for (const auto& room : held_rooms_) {
      if (room->serial != serial) continue;
      // Only the caller's own confirmation counts: it is taken from its session, never from
      // the request.
      room->due.erase(std::remove(room->due.begin(), room->due.end(), client), room->due.end());
    }
  }
  reply->set_status(ZVO_OK);
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Locate(const RpcCaller& caller, const pb::LocateRequest&,
                                    pb::LocateReply* reply) {
  std::string why;
  // A peer that would be refused at its join (a revoked certificate) is told nothing.
  if (!PeerAdmitted(caller, &why)) return grpc::Status::OK;
  reply->set_host(host_);
  reply->set_lane_port(static_cast<uint32_t>(lane_port_));
  if (!local_socket_.empty()) {
    reply->set_local_socket(local_socket_);
    reply->set_handover_socket(handover_path_);
    reply->set_lane_socket(lane_path_);
  }
  return grpc::Status::OK;
}

grpc::Status MetaRpcService::Ping(const RpcCaller& caller, const pb::ServiceRequest&,
                                  pb::Status* reply) {
  if (!Caller(caller)) return NoSession();
  reply->set_status(ZVO_OK);
  return grpc::Status::OK;
}

// ---- stamps of other hosts' segments ----

void MetaRpcService::Settle() {
  // Most services never meet a client of another host: their calls pay one load here.
  if (!has_transports_.load(std::memory_order_acquire)) return;
  const std::vector<std::shared_ptr<const StampMirror::Target>> failed =
      stamp_mirror_->Settle(kMirrorFlushMs);
  if (failed.empty()) return;
  // A client whose segment missed stamp writes cannot be read safely any more: it goes, as a
  // client that died does, before this call answers.
  std::vector<std::shared_ptr<RpcClient>> lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, client] : clients_) {
      const bool missed = std::any_of(
          client->regions.begin(), client->regions.end(), [&](const auto& region) {
            return std::any_of(failed.begin(), failed.end(),
                               [&](const auto& target) { return target->region == region; });
          });
      if (missed) lost.push_back(client);
    }
  }
  for (const auto& client : lost) Drop(client, "its host cannot be reached", Going::kSilent);
  for (const auto& target : failed) stamp_mirror_->Forget(target.get());
}

std::shared_ptr<xnet::Transport> MetaRpcService::TransportFor(const std::string& protocol,
                                                              std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<xnet::Transport>& transport = transports_[protocol];
  if (!transport) {
    xnet::TransportOptions options;
    options.protocol = protocol;
    transport = xnet::Transport::Open(options, why);
    if (!transport) {
      transports_.erase(protocol);
      return nullptr;
    }
    has_transports_.store(true, std::memory_order_release);
  }
  return transport;
}

// ---- private ----

std::shared_ptr<RpcClient> MetaRpcService::Caller(const RpcCaller& caller) {
  std::string token;
  if (!caller.has_token || !TokenFromText(caller.token, &token)) return nullptr;
  if (term_ != 0 && caller.term != 0 && caller.term != term_) return nullptr;
  if (leading_ && !leading_()) return nullptr;  // past the term's deadline
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = clients_.find(token);
  if (found == clients_.end() || found->second->gone) return nullptr;
  return found->second;
}

bool MetaRpcService::TakeGrant(RpcClient& client, uint64_t id, WriteGrant* grant) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = client.grants.find(id);
  if (it == client.grants.end()) return false;
  *grant = std::move(it->second);
  client.grants.erase(it);
  return true;
}

std::shared_ptr<Extent> MetaRpcService::FindExtent(RpcClient& client, uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = client.extents.find(id);
  return it == client.extents.end() ? nullptr : it->second;
}

void MetaRpcService::ReturnExtents(RpcClient& client,
                                   const google::protobuf::RepeatedField<uint64_t>& ids) {
  std::vector<std::shared_ptr<Extent>> returned;  // their room goes back after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint64_t id : ids) {
    auto it = client.extents.find(id);
    if (it == client.extents.end()) continue;
    returned.push_back(std::move(it->second));
    client.extents.erase(it);
  }
}

void MetaRpcService::GrantExtent(RpcClient& client, uint64_t need, uint64_t ahead,
                                 pb::ExtentReply* reply, bool make_room) {
  std::shared_ptr<Extent> extent;  // one refused here goes after the lock (declared first)
  const int32_t taken = meta_->TakeExtent(client.service_id, need, ahead, &extent, make_room);
  reply->set_status(taken);
  if (taken != ZVO_OK) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (client.gone) {
    reply->set_status(ZVO_ENOTCONN);
    return;
  }
  if (client.extents.size() >= kMaxExtentsHeld) {
    reply->set_status(ZVO_EBUSY);
    return;
  }
  const uint64_t id = next_extent_id_++;
  reply->set_extent_id(id);
  reply->set_segment_id(extent->segment().id());
  reply->set_offset(extent->offset());
  reply->set_length(extent->length());
  reply->set_medium(extent->segment().medium());
  reply->set_service_id(client.service_id);
  client.extents.emplace(id, std::move(extent));
}

std::vector<uint64_t> MetaRpcService::ExtentsAskedBack(RpcClient& client) {
  std::vector<uint64_t> ids;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, extent] : client.extents) {
    if (extent->asked_back()) ids.push_back(id);
  }
  return ids;
}

bool MetaRpcService::PeerAdmitted(const RpcCaller& caller, std::string* why) {
  if (caller.local) return LocalUserAdmitted(caller.peer, why);
  if (crl_pem_.empty()) return true;
  if (caller.peer_pem.empty()) {
    *why = "no peer certificate";
    return false;
  }
  return !CertificateRevoked(crl_pem_, caller.peer_pem, why);
}

void MetaRpcService::Drop(const std::shared_ptr<RpcClient>& client, const char* reason,
                          Going going) {
  // A silent client may still be copying into what it was granted: fenced, unless its process
  // is known to be gone.
  bool fence = going == Going::kSilent && !(client->same_host && ProcessEnded(client->pidfd));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client->gone) return;
    client->gone = true;
    clients_.erase(client->token);
    if (stopping_) fence = false;
    if (fence) {
      client->fenced_ms = NowMs();
      fenced_[client->token] = client;
      // Of another host, it writes only through the other clients' transports: once each
      // refuses its serial, it can write nowhere any more.
      if (!client->same_host) HoldForRefusals(*client);
    }
    for (const auto& memory : client->segments) gone_segments_.push_back(memory->id());
  }
  beat_.notify_all();
  client->dropped->store(true);
  // Its process is gone, it left, or it is back: nothing of the old session writes any more.
  if (!fence) Release(client);
  const size_t objects_before = meta_->index().size();
  meta_->Leave(client->service_id);
  const size_t objects_after = meta_->index().size();
  const size_t went = objects_before > objects_after ? objects_before - objects_after : 0;
  if (fence && !client->same_host) {
    ServiceLogger().warn("meta service: client {} at {} gone ({}; about {} objects went); its "
                         "granted space is kept until every other client refuses its writes",
                         client->service_id, From(client->peer), reason, went);
  } else if (fence) {
    ServiceLogger().warn("meta service: client {} at {} gone ({}; about {} objects went); its "
                         "granted space and segments are kept until its process ends or it comes "
                         "back", client->service_id, From(client->peer), reason, went);
  } else {
    ServiceLogger().info("meta service: client {} at {} gone ({}; about {} objects went)",
                         client->service_id, From(client->peer), reason, went);
  }
}

void MetaRpcService::HoldForRefusals(RpcClient& client) {
  auto room = std::make_unique<HeldRoom>();
  room->service_id = client.service_id;
  room->serial = client.writer_serial;
  room->since_ms = NowMs();
  room->grants.swap(client.grants);
  room->pins.swap(client.pins);
  room->extents.swap(client.extents);
  for (const auto& [token, other] : clients_) {
    if (other.get() != &client) room->due.push_back(other);
  }
  held_rooms_.push_back(std::move(room));
  refused_log_.push_back(client.writer_serial);
  ++refusals_logged_;
  if (refused_log_.size() > kRefusedLogged) refused_log_.pop_front();
}

void MetaRpcService::Release(const std::shared_ptr<RpcClient>& client) {
  std::unordered_map<uint64_t, WriteGrant> grants;
  std::unordered_map<uint64_t, Hold> pins;
  std::unordered_map<uint64_t, std::shared_ptr<Extent>> extents;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    grants.swap(client->grants);
    pins.swap(client->pins);
    extents.swap(client->extents);
  }
  pins.clear();
  grants.clear();
  extents.clear();
}

void MetaRpcService::Reap() {
  constexpr auto kReapStep = std::chrono::milliseconds(100);
  constexpr uint64_t kTrimEveryMs = 10000;
  uint64_t next_trim_ms = NowMs() + kTrimEveryMs;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    reaper_wake_.wait_for(lock, kReapStep,
                          [this] { return stopping_ || !sessions_ended_.empty(); });
    if (stopping_) break;
    std::vector<std::shared_ptr<RpcClient>> sessions_ended;
    sessions_ended.swap(sessions_ended_);
    const uint64_t now = NowMs();
    std::vector<std::shared_ptr<RpcClient>> ended;
    for (auto it = fenced_.begin(); it != fenced_.end();) {
      const RpcClient& client = *it->second;
      const bool over = client.same_host && client.pidfd >= 0
                            ? ProcessEnded(client.pidfd)
                            : now - client.fenced_ms >= static_cast<uint64_t>(kFenceHoldMs);
      if (!over) {
        ++it;
        continue;
      }
      ended.push_back(it->second);
      it = fenced_.erase(it);
    }
    std::vector<std::unique_ptr<HeldRoom>> freed;
    for (auto it = held_rooms_.begin(); it != held_rooms_.end();) {
      // Clients gone since cannot be written into any more: they need not confirm.
      auto& due = (*it)->due;
      due.erase(std::remove_if(due.begin(), due.end(),
                               [](const std::shared_ptr<RpcClient>& c) { return c->gone; }),
                due.end());
      if (due.empty() || now - (*it)->since_ms >= static_cast<uint64_t>(kFenceHoldMs)) {
        freed.push_back(std::move(*it));
        it = held_rooms_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::shared_ptr<RpcClient>> sessionless;
    for (const auto& [token, client] : clients_) {
      if (!client->session_opened && client->joined_ms != 0 &&
          now - client->joined_ms >= static_cast<uint64_t>(kSessionOpenMs)) {
        sessionless.push_back(client);
      }
    }
    lock.unlock();
    for (const auto& client : sessions_ended) {
      Drop(client, "its session ended", Going::kSilent);
    }
    for (const auto& client : ended) {
      // Its process is gone (or, on another host, its hold ran out): nothing of it writes now.
      Release(client);
      if (client->same_host) {
        ServiceLogger().info("meta service: client {} at {} let go of its fenced space",
                             client->service_id, From(client->peer));
      } else {
        // Its room went to a held room when it was dropped: only its proof for a rejoin ends.
        ServiceLogger().info("meta service: client {} at {} can no longer rejoin as itself "
                             "(dropped {} s ago)",
                             client->service_id, From(client->peer), kFenceHoldMs / 1000);
      }
    }
    for (auto& room : freed) {
      if (room->due.empty()) {
        ServiceLogger().info("meta service: the space held for the writes of client {} is "
                             "placed again (every other client refuses them)",
                             room->service_id);
      } else {
        std::string silent;
        for (const auto& other : room->due) {
          silent += (silent.empty() ? "" : ",") + std::to_string(other->service_id);
        }
        ServiceLogger().warn("meta service: clients {} did not confirm refusing the writes of "
                             "client {} within {} ms; its space is placed again",
                             silent, room->service_id, kFenceHoldMs);
      }
      room.reset();  // its grants and pins go outside the lock
    }
    for (const auto& client : sessionless) {
      Drop(client, "it never opened its session", Going::kSilent);
    }
    // Memory a large request took goes back to the system, not only to the allocator.
    if (now >= next_trim_ms) {
      malloc_trim(0);
      next_trim_ms = now + kTrimEveryMs;
    }
    lock.lock();
  }
}

}  // namespace qor::zvo::engine
