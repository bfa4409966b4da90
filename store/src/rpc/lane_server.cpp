// lane_server.cpp: the meta service's side of the call lane (see lane_server.h).
#include "rpc/lane_server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging.h"
#include "rpc/join_admission.h"
#include "rpc/lane_protocol.h"
#include "rpc/meta.pb.h"
#include "rpc/meta_rpc_service.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

// How long an answer may wait for a caller that reads nothing (paused, or hostile) before its
// connection is closed: its thread is not held for good.
static constexpr int kAnswerSendTimeoutMs = 10000;

struct LaneServer::Connection {
  int fd = -1;
  std::string who;  // for log lines: "process PID", or the peer's address on TCP
  std::thread thread;
  bool done = false;  // guarded by LaneServer::mutex_: its thread has ended (or is ending)
};

namespace {

// The address a TCP connection came from, as "A.B.C.D:PORT" or "[V6]:PORT".
std::string PeerText(int fd) {
  sockaddr_storage peer = {};
  socklen_t length = sizeof peer;
  char host[INET6_ADDRSTRLEN] = "?";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "an unknown peer";
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

}  // namespace

std::unique_ptr<LaneServer> LaneServer::Start(const std::string& path, MetaRpcService* handlers,
                                              std::string* why) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof address.sun_path) {
    *why = "the socket path " + path + " is too long";
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    if (listener >= 0) close(listener);
    return nullptr;
  }
  std::unique_ptr<LaneServer> made = Serving(listener, handlers, /*tcp=*/false);
  if (!made) {
    unlink(path.c_str());
    *why = std::string("cannot serve the call lane: ") + std::strerror(errno);
    return nullptr;
  }
  made->path_ = path;  // bound: the destructor removes it
  return made;
}

std::unique_ptr<LaneServer> LaneServer::StartTcp(const std::string& host,
                                                 MetaRpcService* handlers, std::string* why) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(bare.empty() ? nullptr : bare.c_str(), "0", &hints, &found) != 0 ||
      found == nullptr) {
    *why = "cannot resolve " + host;
    return nullptr;
  }
  const int listener =
      socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  const bool listening = listener >= 0 && bind(listener, found->ai_addr, found->ai_addrlen) == 0 &&
                         listen(listener, 128) == 0;
  freeaddrinfo(found);
  sockaddr_storage bound = {};
  socklen_t length = sizeof bound;
  if (!listening || getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    *why = "cannot listen on " + host + ": " + std::strerror(errno);
    if (listener >= 0) close(listener);
    return nullptr;
  }
  const int port = ntohs(bound.ss_family == AF_INET6
                             ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                             : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  std::unique_ptr<LaneServer> made = Serving(listener, handlers, /*tcp=*/true);
  if (!made) {
    *why = std::string("cannot serve the call lane: ") + std::strerror(errno);
    return nullptr;
  }
  made->port_ = port;
  return made;
}

std::unique_ptr<LaneServer> LaneServer::Serving(int listener, MetaRpcService* handlers,
                                                bool tcp) {
  std::unique_ptr<LaneServer> made(new LaneServer());
  made->handlers_ = handlers;
  made->tcp_ = tcp;
  made->listener_ = listener;
  if (pipe2(made->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;  // closes the listener
  made->acceptor_ = std::thread([raw = made.get()] { raw->Accept(); });
  return made;
}

LaneServer::~LaneServer() {
  if (acceptor_.joinable()) {
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    acceptor_.join();
  }
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // A connection's thread waits in a read or a write: both return once its socket is shut.
    for (const auto& connection : connections_) {
      if (connection->fd >= 0) shutdown(connection->fd, SHUT_RDWR);
    }
    connections.swap(connections_);
  }
  for (const auto& connection : connections) connection->thread.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (!path_.empty()) unlink(path_.c_str());
}

size_t LaneServer::connection_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

void LaneServer::Accept() {
  for (;;) {
    std::vector<pollfd> watched = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
    if (watched[0].revents != 0) return;
    if ((watched[1].revents & POLLIN) == 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred credentials = {};
    socklen_t length = sizeof credentials;
    std::string why;
    if (tcp_) {
      // Calls and answers are small and go one at a time: none waits for a fuller segment.
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      why = std::string("its credentials cannot be read: ") + std::strerror(errno);
    } else {
      LocalUidAdmitted(credentials.uid, &why);
    }
    if (!why.empty()) {
      ServiceLogger().warn("meta service: refused a connection to the call lane from process {}: "
                           "{}", credentials.pid, why);
      close(fd);
      continue;
    }
    const timeval timeout = {kAnswerSendTimeoutMs / 1000, (kAnswerSendTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->who = tcp_ ? PeerText(fd) : "process " + std::to_string(credentials.pid);
    std::vector<std::shared_ptr<Connection>> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (!(*it)->done) {
          ++it;
          continue;
        }
        ended.push_back(*it);
        it = connections_.erase(it);
      }
      if (stopping_ || connections_.size() >= kMaxLaneConnections) {
        close(fd);  // without a hello, the client calls over gRPC instead
        connection.reset();
      } else {
        connections_.push_back(connection);
        // Started under the lock: the destructor joins no thread that is not there yet.
        connection->thread = std::thread([this, connection] { Serve(connection); });
      }
    }
    for (const auto& gone : ended) gone->thread.join();
  }
}

void LaneServer::Serve(const std::shared_ptr<Connection>& connection) {
  const LaneHello hello = {kLaneMagic, kLaneVersion};
  std::string body;
  std::string answer;
  if (LaneSend(connection->fd, &hello, sizeof hello, 0)) {
    while (Answer(*connection, &body, &answer)) {
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Closed under the lock: the destructor shuts only descriptors still open.
  close(connection->fd);
  connection->fd = -1;
  connection->done = true;
}

bool LaneServer::Answer(Connection& connection, std::string* body, std::string* answer) {
  LaneRequestHeader header;
  if (!LaneReceive(connection.fd, &header, sizeof header, 0)) return false;
  if (header.body_bytes > kMaxLaneBody || header.reserved != 0 ||
      (header.token_bytes != 0 && header.token_bytes != kTokenBytes)) {
    ServiceLogger().warn("meta service: closed a call-lane connection of {}: a request frame "
                         "that does not parse", connection.who);
    return false;
  }
  body->resize(header.body_bytes);
  if (!LaneReceive(connection.fd, body->data(), body->size(), 0)) return false;
  RpcCaller caller;
  caller.has_token = header.token_bytes != 0;
  if (caller.has_token) {
    caller.token = TokenText(std::string(reinterpret_cast<const char*>(header.token), kTokenBytes));
  }
  caller.term = header.term;
  answer->assign(sizeof(LaneAnswerHeader), '\0');
  grpc::Status status;
  switch (header.call) {
#define ZVO_LANE_ANSWER(id, Name, Request, Reply)                                      \
  case id: {                                                                           \
    pb::Request request;                                                               \
    pb::Reply reply;                                                                   \
    if (!request.ParseFromString(*body)) {                                             \
      status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the request does not parse"); \
      break;                                                                           \
    }                                                                                  \
    status = handlers_->Name(caller, request, &reply);                                 \
    handlers_->Settle();                                                               \
    if (status.ok() && !reply.AppendToString(answer)) {                                \
      status = grpc::Status(grpc::StatusCode::INTERNAL, "the answer cannot be encoded"); \
    }                                                                                  \
    break;                                                                             \
  }
    ZVO_LANE_CALLS(ZVO_LANE_ANSWER)
#undef ZVO_LANE_ANSWER
    default:
      ServiceLogger().warn("meta service: closed a call-lane connection of {}: unknown call {}",
                           connection.who, header.call);
      return false;
  }
  if (status.ok() && answer->size() - sizeof(LaneAnswerHeader) > kMaxLaneBody) {
    status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the answer is too long");
  }
  if (!status.ok()) {
    answer->resize(sizeof(LaneAnswerHeader));
    answer->append(status.error_message());
  }
  LaneAnswerHeader out = {};
  out.body_bytes = static_cast<uint32_t>(answer->size() - sizeof out);
  out.code = static_cast<int32_t>(status.error_code());
  out.term = handlers_->term();
  std::memcpy(answer->data(), &out, sizeof out);
  return LaneSend(connection.fd, answer->data(), answer->size(), 0);
}

}  // namespace qor::zvo::engine
