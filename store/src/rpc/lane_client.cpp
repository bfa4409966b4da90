// lane_client.cpp: a client's side of the call lane (see lane_client.h).
#include "rpc/lane_client.h"

#include <fcntl.h>
#include <google/protobuf/message_lite.h>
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

#include <algorithm>

#include "clock.h"
#include "rpc/lane_protocol.h"
#include "rpc/rpc_common.h"

namespace qor::zvo::engine {

namespace {

// Idle connections kept for later calls; more are closed once answered.
constexpr size_t kIdleKept = 16;
// After a connection could not be had, calls go over gRPC this long before one is tried again.
constexpr uint64_t kRetryConnectMs = 1000;

// A thread keeps its frame buffer between calls up to this size.
constexpr size_t kFrameKept = 1 << 20;

// A socket of `family` connected to `address` by `deadline_ms`, or -1.
int ConnectTo(int family, const sockaddr* address, socklen_t length, uint64_t deadline_ms) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int connected;
  do {
    connected = connect(fd, address, length);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0 && errno == EINPROGRESS) {
    // A connection over the network: it is made when the socket turns writable.
    for (;;) {
      const uint64_t now = NowMs();
      pollfd ready = {fd, POLLOUT, 0};
      const int waited =
          now >= deadline_ms ? 0 : poll(&ready, 1, static_cast<int>(deadline_ms - now));
      if (waited < 0 && errno == EINTR) continue;
      int error = waited > 0 ? 0 : ETIMEDOUT;
      socklen_t size = sizeof error;
      if (waited > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      connected = error == 0 ? 0 : -1;
      break;
    }
  }
  // A full backlog (EAGAIN) is a service too busy to take one more: gRPC it is.
  if (connected != 0) {
    close(fd);
    return -1;
  }
  if (family != AF_UNIX) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

// The service's hello on a fresh connection `fd`: true when it is the lane of this version.
bool Greeted(int fd, uint64_t deadline_ms) {
  LaneHello hello = {};
  return LaneReceive(fd, &hello, sizeof hello, deadline_ms) && hello.magic == kLaneMagic &&
         hello.version == kLaneVersion;
}

int ConnectUnix(const std::string& path, uint64_t deadline_ms) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ConnectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                   deadline_ms);
}

int ConnectTcp(const std::string& host, int port, uint64_t deadline_ms) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ConnectTo(at->ai_family, at->ai_addr, at->ai_addrlen, deadline_ms);
  }
  freeaddrinfo(found);
  return fd;
}

// A call whose connection broke or ran out of time on the way (errno says which): the connection
// goes, for an answer may still come on it.
int32_t Broken(int fd) {
  const int failed = errno;
  close(fd);
  return failed == ETIMEDOUT ? -ETIMEDOUT : -ENOTCONN;
}

}  // namespace

LaneClient::LaneClient(std::string path) : path_(std::move(path)) {}

LaneClient::LaneClient(std::string host, int port) : host_(std::move(host)), port_(port) {}

LaneClient::~LaneClient() {
  for (int fd : idle_) close(fd);
}

int LaneClient::Take(uint64_t deadline_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      const int fd = idle_.back();
      idle_.pop_back();
      return fd;
    }
    if (NowMs() < refused_until_ms_) return -1;
  }
  // A hello comes at once from a service that admits the connection: no call waits long here.
  const uint64_t connect_by = std::min(deadline_ms, NowMs() + kRetryConnectMs);
  int fd = path_.empty() ? ConnectTcp(host_, port_, connect_by) : ConnectUnix(path_, connect_by);
  if (fd >= 0 && !Greeted(fd, connect_by)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_until_ms_ = NowMs() + kRetryConnectMs;
  }
  return fd;
}

void LaneClient::Give(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kIdleKept) {
      idle_.push_back(fd);
      return;
    }
  }
  close(fd);
}

int32_t LaneClient::Call(uint16_t call, uint64_t term, const std::string& token,
                         const google::protobuf::MessageLite& request,
                         google::protobuf::MessageLite* reply, std::chrono::milliseconds timeout,
                         uint64_t* answered_term, const std::atomic<bool>* session_lost) {
  // Without a session the service refuses the call anyway: over gRPC, whose channel fails such a
  // call at once when the service is lost, rather than on a connection of a service that may no
  // longer answer.
  if (token.size() != kTokenBytes) return kLaneUnused;
  const size_t body_bytes = request.ByteSizeLong();
  if (body_bytes > kMaxLaneBody) return kLaneUnused;  // gRPC refuses it the same way
  const uint64_t deadline_ms = NowMs() + static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 1));
  const int fd = Take(deadline_ms);
  if (fd < 0) return kLaneUnused;
  thread_local std::string frame;
  frame.resize(sizeof(LaneRequestHeader) + body_bytes);
  LaneRequestHeader header = {};
  header.body_bytes = static_cast<uint32_t>(body_bytes);
  header.call = call;
  header.term = term;
  if (token.size() == kTokenBytes) {
    header.token_bytes = static_cast<uint8_t>(kTokenBytes);
    std::memcpy(header.token, token.data(), kTokenBytes);
  }
  std::memcpy(frame.data(), &header, sizeof header);
  request.SerializeWithCachedSizesToArray(
      reinterpret_cast<uint8_t*>(frame.data() + sizeof header));
  LaneAnswerHeader answer = {};
  if (!LaneSend(fd, frame.data(), frame.size(), deadline_ms, session_lost) ||
      !LaneReceive(fd, &answer, sizeof answer, deadline_ms, session_lost) ||
      answer.body_bytes > kMaxLaneBody) {
    return Broken(fd);
  }
  frame.resize(answer.body_bytes);
  if (!LaneReceive(fd, frame.data(), frame.size(), deadline_ms, session_lost)) {
    return Broken(fd);
  }
  Give(fd);
  *answered_term = answer.term;
  const int32_t status =
      answer.code != 0
          ? StatusOfCall(grpc::Status(static_cast<grpc::StatusCode>(answer.code), frame))
          : (reply->ParseFromString(frame) ? 0 : -EPROTO);
  if (frame.capacity() > kFrameKept) std::string().swap(frame);
  return status;
}

}  // namespace qor::zvo::engine
