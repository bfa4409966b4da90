// lane_protocol.cpp: moving the lane's frames (see lane_protocol.h).
#include "rpc/lane_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "clock.h"

namespace qor::zvo::engine {

namespace {

// Waits until `fd` is ready for `events`; false when the deadline passes (errno ETIMEDOUT) or
// `abandon` is set (errno ECONNABORTED).
bool AwaitReady(int fd, short events, uint64_t deadline_ms, const std::atomic<bool>* abandon) {
  for (;;) {
    const uint64_t now = NowMs();
    if (now >= deadline_ms) {
      errno = ETIMEDOUT;
      return false;
    }
    if (abandon != nullptr && abandon->load()) {
      errno = ECONNABORTED;
      return false;
    }
    pollfd ready = {fd, events, 0};
    const uint64_t slice = abandon != nullptr ? kLaneAbandonCheckMs : 1000;
    const int waited = poll(&ready, 1, static_cast<int>(std::min<uint64_t>(deadline_ms - now, slice)));
    if (waited > 0) return true;
    if (waited < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool LaneSend(int fd, const void* data, size_t bytes, uint64_t deadline_ms,
              const std::atomic<bool>* abandon) {
  const char* at = static_cast<const char*>(data);
  while (bytes != 0) {
    const ssize_t sent = send(fd, at, bytes, MSG_NOSIGNAL);
    if (sent > 0) {
      at += sent;
      bytes -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline_ms != 0 &&
        AwaitReady(fd, POLLOUT, deadline_ms, abandon)) {
      continue;
    }
    return false;
  }
  return true;
}

bool LaneReceive(int fd, void* data, size_t bytes, uint64_t deadline_ms,
                 const std::atomic<bool>* abandon) {
  char* at = static_cast<char*>(data);
  while (bytes != 0) {
    const ssize_t got = recv(fd, at, bytes, 0);
    if (got > 0) {
      at += got;
      bytes -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      errno = ECONNRESET;
      return false;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline_ms != 0 &&
        AwaitReady(fd, POLLIN, deadline_ms, abandon)) {
      continue;
    }
    return false;
  }
  return true;
}

std::string LanePathBeside(const std::string& grpc_socket) {
  const size_t slash = grpc_socket.rfind('/');
  return (slash == std::string::npos ? std::string() : grpc_socket.substr(0, slash + 1)) +
         "lane.sock";
}

}  // namespace qor::zvo::engine
