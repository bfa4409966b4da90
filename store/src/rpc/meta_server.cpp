// meta_server.cpp: the meta service's RPC side (see meta_server.h).
#include "rpc/meta_server.h"

#include <absl/synchronization/mutex.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <random>
#include <string>

#include "ha/change_journal.h"
#include "logging.h"
#include "rpc/connection_log.h"
#include "rpc/fd_handover.h"
#include "rpc/lane_protocol.h"
#include "rpc/lane_server.h"
#include "rpc/local_socket.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/rpc_common.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;
using grpc::ServerContext;

namespace {

// The caller of a call, as the transport knows it: its session token and, with `certificate`
// (Join and Locate look at them), its address and TLS certificate.
RpcCaller CallerOf(grpc::ServerContextBase* context, bool certificate = false) {
  NoteCall(context);
  RpcCaller caller;
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(kTokenHeader);
  if (it != metadata.end()) {
    caller.has_token = true;
    caller.token.assign(it->second.data(), it->second.size());
  }
  auto term = metadata.find(kTermHeader);
  if (term != metadata.end()) {
    caller.term = std::strtoull(std::string(term->second.data(), term->second.size()).c_str(),
                                nullptr, 10);
  }
  if (certificate) {
    caller.peer = context->peer();
    caller.local = IsLocalSocketPeer(caller.peer);
  }
  const auto auth = certificate ? context->auth_context() : nullptr;
  if (auth) {
    const auto certs = auth->FindPropertyValues("x509_pem_cert");
    if (!certs.empty()) caller.peer_pem.assign(certs.front().data(), certs.front().size());
  }
  return caller;
}

// A client's session stream, served without a thread of its own: the service's beat thread
// writes it (MetaRpcService::OpenSession), gRPC's threads tell the service how writes end.
class SessionReactor final : public grpc::ServerWriteReactor<pb::SessionBeat>,
                             public SessionStream {
 public:
  explicit SessionReactor(MetaRpcService& service) { service_.store(&service); }

  void Write(const pb::SessionBeat& beat) override {
    beat_ = beat;
    StartWrite(&beat_);
  }
  void End() override { Finish(grpc::Status::OK); }
  void OnWriteDone(bool ok) override { service().SessionWritten(this, ok); }
  void OnCancel() override { service().SessionCancelled(this); }
  void OnDone() override {
    if (!service().SessionDone(this)) delete this;  // else the service deletes it
  }

 private:
  MetaRpcService& service() { return *service_.load(); }

  // Atomic only so that the thread sanitizer sees its hand-over to gRPC's threads (gRPC's core
  // orders the reactions after the construction, out of the sanitizer's sight).
  std::atomic<MetaRpcService*> service_{nullptr};
  // The write in flight: set by the beat thread, which starts no write before the last one's
  // OnWriteDone; gRPC reads it until then.
  pb::SessionBeat beat_;
};

}  // namespace

// The network shell: every call goes to the handler of the same name with its caller resolved.
// Sessions are served by reactors; every other call on gRPC's synchronous threads (a handler may
// wait, as Settle does).
class MetaServer::Service final
    : public pb::MetaRpc::WithCallbackMethod_Session<pb::MetaRpc::Service> {
 public:
  explicit Service(std::shared_ptr<Meta> meta) : handlers_(std::move(meta)) {}

  MetaRpcService& handlers() { return handlers_; }

  grpc::Status Join(ServerContext* context, const pb::JoinRequest* request,
                    pb::JoinReply* reply) override {
    NameTerm(context);
    return handlers_.Join(CallerOf(context, true), *request, reply);
  }

  grpc::Status Locate(ServerContext* context, const pb::LocateRequest* request,
                      pb::LocateReply* reply) override {
    NameTerm(context);
    return handlers_.Locate(CallerOf(context, true), *request, reply);
  }

  grpc::ServerWriteReactor<pb::SessionBeat>* Session(grpc::CallbackServerContext* context,
                                                     const pb::SessionRequest*) override {
    NameTerm(context);
    auto* reactor = new SessionReactor(handlers_);
    const grpc::Status opened = handlers_.OpenSession(CallerOf(context), reactor);
    if (!opened.ok()) reactor->Finish(opened);
    return reactor;
  }

  grpc::Status Follow(ServerContext* context, const pb::FollowRequest* request,
                      grpc::ServerWriter<pb::ChangeBatch>* writer) override {
    NameTerm(context);
    return handlers_.Follow(
        CallerOf(context, true), *request,
        [writer](const pb::ChangeBatch& batch) { return writer->Write(batch); },
        [context] { return context->IsCancelled(); });
  }

#define ZVO_FORWARD(Name, Request, Reply)                                                  \
  grpc::Status Name(ServerContext* context, const pb::Request* request, pb::Reply* reply) \
      override {                                                                          \
    NameTerm(context);                                                                    \
    grpc::Status status = handlers_.Name(CallerOf(context), *request, reply);             \
    handlers_.Settle();                                                                   \
    return status;                                                                        \
  }
  // Every call the call lane carries (the lane serves the same handlers), and the one it does
  // not: a rejoin's report, which may be long and has a deadline of its own.
#define ZVO_FORWARD_LANE_CALL(id, Name, Request, Reply) ZVO_FORWARD(Name, Request, Reply)
  ZVO_LANE_CALLS(ZVO_FORWARD_LANE_CALL)
#undef ZVO_FORWARD_LANE_CALL
  ZVO_FORWARD(Recover, RecoverRequest, Status)
#undef ZVO_FORWARD

 private:
  // Among standbys, every reply names this service's term: a client that knows a newer one
  // takes the answer for that of a replaced leader.
  void NameTerm(grpc::ServerContextBase* context) {
    if (handlers_.term() != 0) {
      context->AddTrailingMetadata(kTermHeader, std::to_string(handlers_.term()));
    }
  }

  MetaRpcService handlers_;
};

// True when something already listens on `address` ("HOST:PORT", "[V6]:PORT"): asked before
// gRPC tries, whose own failure is a dump of its internals rather than a line for people.
static bool AddressTaken(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port == "0") return false;
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) {
    return false;  // gRPC says what is wrong with it
  }
  bool taken = false;
  for (addrinfo* at = found; at != nullptr && !taken; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as gRPC binds
    taken = bind(fd, at->ai_addr, at->ai_addrlen) != 0 && errno == EADDRINUSE;
    close(fd);
  }
  freeaddrinfo(found);
  return taken;
}

void ApplyServerArguments(grpc::ServerBuilder* builder) {
  builder->SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder->SetMaxSendMessageSize(kMaxMessageBytes);
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder->AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                              kKeepaliveMs / 2);
  builder->AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder->AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kServerHandshakeTimeoutMs);
}

// ---- MetaServer --------------------------------------------------------------------------------

MetaServer::MetaServer() = default;

MetaServer::~MetaServer() { Stop(); }

int32_t MetaServer::Start(const std::string& address, std::shared_ptr<Meta> meta, bool tls,
                          const TlsPaths& tls_paths, std::unique_ptr<MetaServer>* server,
                          std::string* why, uint64_t term,
                          std::function<bool()> leading, FollowSettings follow) {
  // gRPC's locks are absl mutexes, and the system's absl is built with its lock-order checker
  // on: every lock taken records an edge in a process-wide graph, under one global lock (in a
  // profile of a call, more of gRPC's time than any of this service's own work). The checker
  // is a debugging aid for gRPC's own lock order (it would abort the process on a suspected
  // cycle); the service's process runs without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::unique_ptr<MetaServer> made(new MetaServer());
  made->meta_ = meta;
  made->service_ = std::make_unique<Service>(std::move(meta));
  made->service_->handlers().set_term(term, std::move(leading));
  if (follow.journal) {
    made->meta_->AttachChangeFeed(follow.journal);
    made->service_->handlers().set_follow(std::move(follow.journal), std::move(follow.secret));
  }
  // Clients on this host find objects through the directory without a round trip.
  std::string directory_why;
  made->directory_ = SharedDirectory::Create(&directory_why);
  if (made->directory_) {
    made->service_->handlers().set_directory(made->directory_);
    made->meta_->AttachDirectory(made->directory_);
  } else {
    ServiceLogger().warn("meta service: no shared directory ({}); every read asks the service",
                         directory_why);
  }
  if (tls) {
    TlsMaterial material;
    if (!LoadTlsMaterial(tls_paths, &material, why)) return ZVO_EINVAL;
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = material.ca_pem;
    options.pem_key_cert_pairs.push_back({material.key_pem, material.cert_pem});
    credentials = grpc::SslServerCredentials(options);
    made->service_->handlers().set_revocation_list(material.crl_pem);
  }
  if (AddressTaken(address)) {
    *why = "cannot listen on " + address + ": another process listens there";
    return ZVO_EADDRINUSE;
  }
  grpc::ServerBuilder builder;
  WatchConnections(&builder);
  builder.AddListeningPort(address, credentials, &made->port_);
  // Clients of this host may call through a Unix-domain socket instead, where the kernel says
  // who they are (no TLS there: only this user's processes can open its directory).
  std::string local_why;
  made->local_socket_ = LocalSocketPath::Make(&local_why);
  if (made->local_socket_) {
    // Where they hand their segments over.
    std::shared_ptr<FdHandover> handover =
        FdHandover::Start(made->local_socket_->handover_path(),
                          made->directory_ ? made->directory_->memory().fd() : -1, &local_why);
    if (handover) {
      builder.AddListeningPort(made->local_socket_->address(),
                               grpc::InsecureServerCredentials());
      made->service_->handlers().set_local_socket(made->local_socket_->path(), handover,
                                                  made->local_socket_->handover_path());
      // And their unary calls, without gRPC's threads in the way.
      std::string lane_why;
      made->lane_ = LaneServer::Start(LanePathBeside(made->local_socket_->path()),
                                      &made->service_->handlers(), &lane_why);
      if (made->lane_) {
        made->service_->handlers().set_lane(made->lane_->path());
      } else {
        ServiceLogger().warn("meta service: no call lane ({}); clients of this host call "
                             "through gRPC", lane_why);
      }
    } else {
      made->local_socket_.reset();
    }
  }
  if (!made->local_socket_) {
    ServiceLogger().warn("meta service: no local socket ({}); clients of this host call over {}",
                         local_why, address);
  }
  if (!tls) {
    // Clients of other hosts make their unary calls on a TCP lane beside the gRPC port: the
    // same calls, proven by the same token, without gRPC's threads (with TLS they stay on gRPC,
    // which encrypts them).
    std::string lane_why;
    made->tcp_lane_ =
        LaneServer::StartTcp(address.substr(0, address.rfind(':')), &made->service_->handlers(),
                             &lane_why);
    if (made->tcp_lane_) {
      made->service_->handlers().set_lane_port(made->tcp_lane_->port());
    } else {
      ServiceLogger().warn("meta service: no call lane over TCP ({}); clients of other hosts "
                           "call through gRPC", lane_why);
    }
  }
  builder.RegisterService(made->service_.get());
  ApplyServerArguments(&builder);
  made->server_ = builder.BuildAndStart();
  if (!made->server_ || made->port_ == 0) {
    *why = "cannot listen on " + address;
    made->server_.reset();
    return ZVO_EADDRINUSE;
  }
  *server = std::move(made);
  return ZVO_OK;
}

void MetaServer::Settle() { service_->handlers().Settle(); }

void MetaServer::Stop() {
  if (server_) {
    service_->handlers().Shutdown();  // sessions end first, so Shutdown does not wait for them
    lane_.reset();  // its calls answered, its connections closed
    tcp_lane_.reset();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
  lane_.reset();
  tcp_lane_.reset();
  local_socket_.reset();  // its file and directory go
  if (directory_) {
    meta_->AttachDirectory(nullptr);
    directory_.reset();  // its file goes with it
  }
}

int MetaServer::port() const { return port_; }

}  // namespace qor::zvo::engine
