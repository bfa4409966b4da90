// fd_handover.cpp: see fd_handover.h.
#include "rpc/fd_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "clock.h"
#include "logging.h"
#include "random_bytes.h"

namespace qor::zvo::engine {
namespace {

constexpr char kHandOver = 'S';       // a message that carries one descriptor
constexpr char kDirectory = 'D';      // a request for the directory; its answer carries it
constexpr char kRefused = 'E';        // the answer when it is not taken (or none to give)
constexpr size_t kHandleBytes = 16;   // the answer when it is: its handle
constexpr size_t kMaxConnections = 64;
constexpr int kClientTimeoutMs = 2000;

bool SocketAddress(const std::string& path, sockaddr_un* address, std::string* why) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof address->sun_path) {
    *why = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Closes every descriptor a message carried.
void CloseCarried(msghdr* message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      close(fd);
    }
  }
}

// One message of one byte, and the descriptor it may carry.
struct Received {
  ssize_t got = -1;  // bytes received: 1, 0 when the peer closed, -1 on an error
  char kind = 0;
  int fd = -1;       // the one descriptor carried; -1 when none, or more than one (all closed)
};

Received ReceiveOne(int sock, int flags) {
  Received received;
  iovec part = {&received.kind, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  do {
    received.got = recvmsg(sock, &message, flags | MSG_CMSG_CLOEXEC);
  } while (received.got < 0 && errno == EINTR);
  if (received.got <= 0) return received;
  int count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    count += static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    if (count == 1) std::memcpy(&received.fd, CMSG_DATA(c), sizeof received.fd);
  }
  if (count > 1 || (message.msg_flags & MSG_CTRUNC) != 0) {
    CloseCarried(&message);
    received.fd = -1;
  }
  return received;
}

void Answer(int fd, const void* bytes, size_t length) {
  while (send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

// Sends one byte `kind` with descriptor `carried` on `sock`; the byte count sent (1), or -1.
ssize_t SendWithDescriptor(int sock, char kind, int carried) {
  iovec part = {&kind, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &carried, sizeof carried);
  ssize_t sent;
  do {
    sent = sendmsg(sock, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// A client's connection to the handover socket `path`, with time limits on both ways; -1 with
// the reason in `why`.
int ConnectTo(const std::string& path, std::string* why) {
  sockaddr_un address;
  if (!SocketAddress(path, &address, why)) return -1;
  const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    *why = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  const timeval timeout = {kClientTimeoutMs / 1000, (kClientTimeoutMs % 1000) * 1000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int connected;
  do {
    connected = connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    *why = "cannot connect to " + path + ": " + std::strerror(errno);
    close(sock);
    return -1;
  }
  return sock;
}

}  // namespace

std::unique_ptr<FdHandover> FdHandover::Start(const std::string& path, int directory,
                                              std::string* why, uint64_t connection_ms) {
  sockaddr_un address;
  if (!SocketAddress(path, &address, why)) return nullptr;
  std::unique_ptr<FdHandover> made(new FdHandover());
  made->connection_ms_ = connection_ms;
  if (directory >= 0) {
    const std::string own = "/proc/self/fd/" + std::to_string(directory);
    made->directory_ = open(own.c_str(), O_RDONLY | O_CLOEXEC);
    if (made->directory_ < 0) {
      *why = "cannot open the directory read-only: " + std::string(std::strerror(errno));
      return nullptr;
    }
  }
  made->listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (made->listener_ < 0 ||
      bind(made->listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(made->listener_, 64) != 0 || pipe2(made->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    return nullptr;  // the destructor closes what was opened
  }
  made->path_ = path;  // bound: the destructor removes it
  made->thread_ = std::thread([raw = made.get()] { raw->Serve(); });
  return made;
}

FdHandover::~FdHandover() {
  if (thread_.joinable()) {
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1], directory_}) {
    if (fd >= 0) close(fd);
  }
  if (!path_.empty()) unlink(path_.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [handle, handed] : handed_) close(handed.fd);
}

int FdHandover::Take(const std::string& handle, pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handed_.find(handle);
  if (it == handed_.end() || it->second.pid != pid || it->second.until_ms <= NowMs()) return -1;
  const int fd = it->second.fd;
  handed_.erase(it);
  return fd;
}

void FdHandover::Expire() {
  const uint64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = handed_.begin(); it != handed_.end();) {
    if (it->second.until_ms > now) {
      ++it;
      continue;
    }
    close(it->second.fd);
    it = handed_.erase(it);
  }
}

bool FdHandover::Receive(int fd, pid_t pid) {
  const Received received = ReceiveOne(fd, MSG_DONTWAIT);
  if (received.got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (received.got == 0) return false;  // the client closed
  if (received.kind == kDirectory && received.fd < 0 && directory_ >= 0) {
    SendWithDescriptor(fd, kDirectory, directory_);
    return true;
  }
  int carried = received.fd;
  struct stat st = {};
  if (received.kind != kHandOver || carried < 0 || fstat(carried, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    if (carried >= 0) close(carried);
    Answer(fd, &kRefused, 1);
    return true;
  }
  const std::string handle = RandomBytes(kHandleBytes);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handed_.size() < kMaxHandedOver) {
      handed_[handle] = Handed{carried, pid, NowMs() + kHandoverTtlMs};
      carried = -1;
    }
  }
  if (carried >= 0) {  // too many waiting
    close(carried);
    Answer(fd, &kRefused, 1);
    return true;
  }
  Answer(fd, handle.data(), handle.size());
  return true;
}

void FdHandover::Serve() {
  struct Client {
    int fd;
    pid_t pid;
    uint64_t until_ms;  // closed then, done or not
  };
  std::vector<Client> clients;
  const int step_ms = static_cast<int>(std::min<uint64_t>(1000, connection_ms_));
  for (;;) {
    std::vector<pollfd> watched = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Client& client : clients) watched.push_back({client.fd, POLLIN, 0});
    const int ready = poll(watched.data(), watched.size(), step_ms);
    Expire();
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && watched[0].revents != 0) break;
    // Connections first: their indexes in `watched` hold until the list changes.
    const uint64_t now = NowMs();
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      const short events = ready > 0 ? watched[i + 2].revents : 0;
      if (now >= clients[i].until_ms) {
        close(clients[i].fd);
      } else if (events == 0 ||
                 ((events & POLLIN) != 0 && Receive(clients[i].fd, clients[i].pid))) {
        kept.push_back(clients[i]);
      } else {
        close(clients[i].fd);
      }
    }
    clients.swap(kept);
    if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      ucred credentials = {};
      socklen_t length = sizeof credentials;
      // Only this service's user, or root, hands memory over (the directory keeps others out
      // already).
      if (clients.size() >= kMaxConnections ||
          getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          (credentials.uid != geteuid() && credentials.uid != 0)) {
        close(fd);
        continue;
      }
      clients.push_back({fd, credentials.pid, NowMs() + connection_ms_});
    }
  }
  for (const Client& client : clients) close(client.fd);
}

std::string HandOver(const std::string& path, int fd, std::string* why) {
  const int sock = ConnectTo(path, why);
  if (sock < 0) return "";
  std::string handle;
  const ssize_t sent = SendWithDescriptor(sock, kHandOver, fd);
  char answer[kHandleBytes];
  ssize_t got = -1;
  if (sent == 1) {
    do {
      got = recv(sock, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
  }
  if (got == static_cast<ssize_t>(kHandleBytes)) {
    handle.assign(answer, kHandleBytes);
  } else {
    *why = sent != 1 ? std::string("cannot send the descriptor: ") + std::strerror(errno)
           : got < 0 ? std::string("no answer from the service: ") + std::strerror(errno)
                     : "the service refused the descriptor";
  }
  close(sock);
  return handle;
}

int FetchDirectory(const std::string& path, std::string* why) {
  const int sock = ConnectTo(path, why);
  if (sock < 0) return -1;
  ssize_t sent;
  do {
    sent = send(sock, &kDirectory, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  Received received;
  if (sent == 1) received = ReceiveOne(sock, 0);
  const int error = errno;
  close(sock);
  if (received.got == 1 && received.kind == kDirectory && received.fd >= 0) return received.fd;
  if (received.fd >= 0) close(received.fd);
  *why = sent != 1            ? std::string("cannot ask: ") + std::strerror(error)
         : received.got < 0 ? std::string("no answer from the service: ") + std::strerror(error)
                            : "the service gave no directory";
  return -1;
}

}  // namespace qor::zvo::engine
