// remote_session.cpp: how a client of the meta service joins, stays known and comes back (see
// remote_meta.h): the join with its segments, the session call that stays open while the client
// lives, and the rejoin after a lost service, proven with the old session's token.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "clock.h"
#include "logging.h"
#include "random_bytes.h"
#include "rpc/fd_handover.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/remote_channel.h"
#include "rpc/remote_meta_client.h"
#include "rpc/rpc_common.h"
#include "segment_scan.h"
#include "shared_directory.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

namespace {

// Pause between two attempts to reach the service (joining, rejoining).
constexpr std::chrono::milliseconds kRetryStep{100};
// The longest wait for the channel to connect before the client looks again whether it leaves.
constexpr std::chrono::milliseconds kChannelWait{1000};
// While it waits for a channel, how often a client among standbys looks whether the leader
// changed.
constexpr std::chrono::milliseconds kLeaderCheck{50};

}  // namespace

int32_t RemoteMeta::Join(const std::vector<ServiceTier>& tiers, int32_t* service_id,
                         const std::string& backend_id) {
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
  network_ = link_->connection();
  const uint64_t deadline = NowMs() + std::max<uint32_t>(options_.retry_ms, 1);
  int32_t status;
  for (;;) {
    FollowLeader();
    status = JoinOnce();
    if (status != ZVO_ENOTCONN || NowMs() >= deadline) break;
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

void RemoteMeta::Leave(int32_t /*service_id*/) {
  // The session ends with the Leave: it must not be taken for a lost service and rejoined.
  closing_.store(true);
  pb::ServiceRequest request;
  pb::Status reply;
  if (connected_.load()) Call(*link_, &pb::MetaRpc::Stub::Leave, request, &reply);
  StopSession();
  peers_.Clear();
  tiers_.clear();
  exposed_.clear();
}

int32_t RemoteMeta::JoinOnce(bool rejoin) {
  ChooseRoute();
  // Through the local socket, the segments' descriptors are handed over first.
  std::vector<std::string> handles(tiers_.size());
  const std::shared_ptr<const Connection> route = link_->connection();
  for (size_t i = 0; i < tiers_.size() && !route->local_socket.empty(); ++i) {
    std::string why;
    handles[i] = HandOver(route->handover_socket, tiers_[i].memory->fd(), &why);
    if (handles[i].empty()) {
      Logger().warn("cannot hand segment {} over to the meta service ({}); calling it at {}",
                    tiers_[i].memory->path(), why, network_->target);
      link_->set_connection(network_);
      handles.assign(tiers_.size(), "");
      break;
    }
  }
  pb::JoinRequest request;
  if (rejoin) request.set_previous_token(previous_token_);
  const std::vector<uint32_t> previous_ids = peers_.own_ids();
  for (size_t i = 0; i < tiers_.size(); ++i) {
    pb::SegmentOffer* offer = request.add_segments();
    offer->set_medium(tiers_[i].medium);
    offer->set_capacity(tiers_[i].memory->capacity());
    offer->set_path(tiers_[i].memory->path());
    offer->set_handed_over(handles[i]);
    offer->set_previous_id(i < previous_ids.size() ? previous_ids[i] : 0);
    if (i < exposed_.size()) {
      offer->set_xnet_key(exposed_[i]->key());
      offer->set_xnet_base(exposed_[i]->base());
    }
  }
  if (transport_) {
    request.set_xnet_address(transport_->address());
    request.set_protocol(options_.protocol);
    // A new epoch for this client's segments with every join, taken before the service can
    // place anything in them: from now on nothing meant for an earlier session lands here,
    // whether a writer's copy held back by a stalled link or stamps a service still sent.
    uint64_t epoch = 0;
    while (epoch == 0) epoch = RandomWord();
    transport_->set_segment_epoch(epoch);
    request.set_segment_epoch(epoch);
  }
  request.set_backend_id(backend_id_);
  request.set_host(host_);
  request.set_pid(getpid());
  request.set_max_dram_bytes(options_.max_dram_bytes);
  pb::JoinReply reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       (rejoin ? RejoinTimeout() : link_->timeout));
  const grpc::Status called = link_->connection()->stub->Join(&context, request, &reply);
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
  // A service of an older term than one seen already was replaced: never joined again.
  if (reply.term() < link_->term.load()) {
    Logger().warn("the meta service at {} leads term {}, older than term {}: not joined",
                  link_->connection()->target, reply.term(), link_->term.load());
    return ZVO_ENOTCONN;
  }
  link_->term.store(reply.term());
  std::vector<uint32_t> ids;
  std::vector<std::shared_ptr<SegmentMemory>> own;
  for (size_t i = 0; i < tiers_.size(); ++i) {
    const uint32_t id = reply.segment_ids(static_cast<int>(i));
    if (id == 0 || id > kMaxSegmentId) return ZVO_EPROTO;
    ids.push_back(id);
    own.push_back(tiers_[i].memory);
  }
  // A new service may number segments differently: peers are mapped again on first use, and
  // what this client learnt of keys is forgotten.
  peers_.Renumber(own, ids);
  std::shared_ptr<SharedDirectory> directory;
  // A client of another host could open it by path only where hosts share a kernel (test hosts
  // made of network namespaces); its entries name blocks it cannot look at in place anyway.
  if (!reply.directory_path().empty() && service_here_) {
    std::string why;
    // Through the local socket, the service hands the directory over; elsewhere on this host
    // it is opened by path.
    const std::shared_ptr<const Connection> route = link_->connection();
    const int handed =
        route->handover_socket.empty() ? -1 : FetchDirectory(route->handover_socket, &why);
    directory =
        SharedDirectory::Open(reply.directory_path(), reply.directory_bytes(), &why, handed);
    if (!directory) Logger().debug("no shared directory: {}", why);
  }
  shortcuts_.Reset(std::move(directory));
  if (reply.token().size() != kTokenBytes) return ZVO_EPROTO;
  auto session = std::make_shared<SessionTicket>();
  session->token = reply.token();
  session->token_text = TokenText(reply.token());
  previous_token_ = reply.token();
  service_id_.store(reply.service_id());
  if (transport_) {
    // Writers the service gave up on land nothing here, from before any new object may be
    // placed in this client's segments; this session's own writes carry its serial.
    transport_->Refuse({reply.refused_writers().begin(), reply.refused_writers().end()});
    transport_->set_writer_serial(reply.writer_serial());
  }
  if (reply.report_segments()) {
    // Reported before this client's own calls may use the session: a put placed meanwhile
    // would be given room of an object not reported yet, and overwrite it. A report cut short
    // would leave objects unknown: the client joins again (proving itself with this session)
    // and reports everything anew.
    const int32_t reported = ReportSegments(session->token_text);
    if (reported != ZVO_OK) return reported;
  }
  link_->set_session(std::move(session));
  connected_.store(true);
  return ZVO_OK;
}

int32_t RemoteMeta::ReportSegments(const std::string& token_text) {
  const std::vector<uint32_t> ids = peers_.own_ids();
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
      context.AddMetadata(kTokenHeader, token_text);
      link_->NameTerm(&context);
      const int32_t called =
          StatusOfCall(link_->connection()->stub->Recover(&context, request, &reply));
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

void RemoteMeta::FollowLeader() {
  if (!follower_) return;
  std::string address;
  uint64_t term = 0;
  if (!follower_->Leader(std::chrono::milliseconds(0), &address, &term)) return;
  if (term < link_->term.load() || address == link_->connection()->target) return;
  std::shared_ptr<const Connection> connection;
  std::string why;
  if (Connect(address, options_, &connection, &why) != ZVO_OK) {
    Logger().warn("cannot reach the meta service leading term {} at {}: {}", term, address, why);
    return;
  }
  Logger().warn("following the meta service leading term {} at {}", term, address);
  network_ = connection;
  link_->set_connection(std::move(connection));
}

void RemoteMeta::ChooseRoute() {
  pb::LocateRequest request;
  pb::LocateReply reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kChannelWait);
  const grpc::Status located = network_->stub->Locate(&context, request, &reply);
  service_here_ = located.ok() && reply.host() == host_;
  // Over the network, unary calls take the service's TCP lane when it has one and calls are
  // not to be encrypted.
  if (located.ok() && reply.lane_port() != 0 && reply.lane_port() <= 65535 && !options_.tls &&
      !network_->lane) {
    network_ = WithTcpLane(*network_, static_cast<int>(reply.lane_port()));
    Logger().debug("calling the meta service at {} through its call lane on port {}",
                   network_->target, reply.lane_port());
  }
  if (!located.ok() || reply.host() != host_ || reply.local_socket().empty()) {
    // A service of another host, one that offers no socket, or none answering: the network.
    link_->set_connection(network_);
    return;
  }
  // A socket this process may not open (another user's service) is not tried.
  if (faccessat(AT_FDCWD, reply.local_socket().c_str(), W_OK, AT_EACCESS) != 0) {
    link_->set_connection(network_);
    return;
  }
  const std::shared_ptr<const Connection> current = link_->connection();
  if (current->local_socket == reply.local_socket() &&
      current->channel->GetState(false) == GRPC_CHANNEL_READY) {
    return;  // there already
  }
  std::shared_ptr<const Connection> local =
      ConnectLocal(network_->target, reply.local_socket(), reply.handover_socket(),
                   reply.lane_socket());
  if (!local->channel->WaitForConnected(std::chrono::system_clock::now() + kChannelWait)) {
    Logger().warn("cannot reach the meta service through its local socket {}; calling it at {}",
                  reply.local_socket(), network_->target);
    link_->set_connection(network_);
    return;
  }
  Logger().debug("calling the meta service through its local socket {}", reply.local_socket());
  link_->set_connection(std::move(local));
}

std::chrono::seconds RemoteMeta::RejoinTimeout() const {
  return std::max<std::chrono::seconds>(link_->timeout, std::chrono::seconds(kRejoinTimeoutS));
}

bool RemoteMeta::AwaitChannel(std::chrono::milliseconds wait) {
  // The network's channel: a service started again has a new local socket, found at the join.
  const auto deadline = std::chrono::system_clock::now() + wait;
  if (!follower_) return network_->channel->WaitForConnected(deadline);
  // Among standbys the channel may lead to a service that went: the wait ends as soon as the
  // config store names another leader, which the caller then follows.
  const uint64_t seen = follower_->changes();
  for (;;) {
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return false;
    if (network_->channel->WaitForConnected(std::min(deadline, now + kLeaderCheck))) return true;
    if (follower_->changes() != seen) return false;
  }
}

void RemoteMeta::RunSession() {
  while (!closing_.load()) {
    grpc::ClientContext context;
    context.AddMetadata(kTokenHeader, link_->session()->token_text);
    link_->NameTerm(&context);
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      if (closing_.load()) break;
      session_context_ = &context;
    }
    pb::SessionRequest request;
    // The session's reader uses its connection's channel until it ends.
    const std::shared_ptr<const Connection> connection = link_->connection();
    std::unique_ptr<grpc::ClientReader<pb::SessionBeat>> reader =
        connection->stub->Session(&context, request);
    pb::SessionBeat beat;
    while (reader->Read(&beat)) {
      if (beat.gone_segments_size() != 0) {
        peers_.Gone(
            std::vector<uint32_t>(beat.gone_segments().begin(), beat.gone_segments().end()));
      }
      if (beat.repairs_size() != 0) HandOverRepairs(beat);
      if (beat.refuse_writers_size() != 0) RefuseWriters(beat);
      if (beat.extents_asked_back_size() != 0) {
        extents_.AskedBack(std::vector<uint64_t>(beat.extents_asked_back().begin(),
                                                 beat.extents_asked_back().end()));
      }
    }
    reader->Finish();
    link_->session()->lost.store(true);
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      session_context_ = nullptr;
    }
    // Repair orders of this session that are not copied yet are not copied any more.
    sessions_ended_.fetch_add(1);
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
      FollowLeader();
      if (!AwaitChannel(kChannelWait)) continue;
      if (JoinOnce(/*rejoin=*/true) == ZVO_OK) {
        Logger().warn("joined the meta service again as service {}", service_id_.load());
        break;
      }
    }
  }
}

void RemoteMeta::GiveUpSession() {
  if (!transport_) return;
  const std::shared_ptr<const SessionTicket> session = link_->session();
  if (session->token_text.empty() || session->given_up.exchange(true)) return;
  pb::ServiceRequest request;
  pb::Status reply;
  const int32_t called = CallIn(*link_, *session, &pb::MetaRpc::Stub::GiveUp, request, &reply);
  // Either way the session is over: the service ends it (or has lost it already), and the
  // session thread joins again under a new serial.
  Logger().warn("a write to another host did not end in time; this session is given up so "
                "that nothing of it lands in room placed again ({})",
                called == ZVO_OK ? "the service holds its room" : "the service did not answer");
}

void RemoteMeta::RefuseWriters(const pb::SessionBeat& beat) {
  pb::RefusedWriters confirm;
  *confirm.mutable_serials() = beat.refuse_writers();
  // Without a transport nothing lands here from another host: there is nothing to refuse.
  if (transport_) transport_->Refuse({beat.refuse_writers().begin(), beat.refuse_writers().end()});
  pb::Status reply;
  const int32_t called = Call(*link_, &pb::MetaRpc::Stub::ConfirmRefusals, confirm, &reply);
  if (called != ZVO_OK) {
    // The service keeps the writers' room until it hears this, or the session ends.
    Logger().warn("could not confirm refusing {} writers to the meta service ({})",
                  confirm.serials_size(), called);
  }
}

void RemoteMeta::AwaitSessionEnd() {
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

void RemoteMeta::StopSession() {
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    closing_.store(true);
    if (session_context_ != nullptr) session_context_->TryCancel();
  }
  stop_.notify_all();
  if (session_.joinable()) session_.join();
}

}  // namespace qor::zvo::engine
