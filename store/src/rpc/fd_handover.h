// fd_handover.h: shared memory handed from a client to the meta service of its host over a
// Unix-domain socket (SCM_RIGHTS), so that the service maps the very file the client holds
// instead of opening a path that names it.
//
// The socket lives beside the service's local socket (local_socket.h), in the directory only
// the service's user may open. A client connects, sends each segment's descriptor in a message
// of its own and gets back a handle (16 random bytes) for it; its join then names the handles.
// The service keeps, per handle, the descriptor and the process that sent it (the kernel's
// SO_PEERCRED of the connection): a join takes a descriptor only with its handle and only as
// the process that handed it over. Descriptors not taken within kHandoverTtlMs are closed; at
// most kMaxHandedOver wait at once. A connection lasts at most `connection_ms` (a client needs
// one exchange), so that idle ones cannot take up the kMaxConnections places.
//
// The other way, the service hands its shared directory (shared_directory.h) to whoever of its
// user asks, as a read-only descriptor.
#ifndef ZVO_STORE_RPC_FD_HANDOVER_H
#define ZVO_STORE_RPC_FD_HANDOVER_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qor::zvo::engine {

inline constexpr uint64_t kHandoverTtlMs = 30000;
inline constexpr size_t kMaxHandedOver = 1024;
inline constexpr uint64_t kHandoverConnectionMs = 5000;

class FdHandover {
 public:
  // Listens on `path` (a sequenced-packet socket) and serves on a thread of its own; null when
  // it cannot, with the reason in `why`. `directory` (-1: none) is the shared directory's
  // descriptor, reopened here read-only for those who ask.
  static std::unique_ptr<FdHandover> Start(const std::string& path, int directory,
                                           std::string* why,
                                           uint64_t connection_ms = kHandoverConnectionMs);
  // Stops serving; closes every descriptor not taken and removes the socket's file.
  ~FdHandover();
  FdHandover(const FdHandover&) = delete;
  FdHandover& operator=(const FdHandover&) = delete;

  // The descriptor handed over under `handle` by process `pid`, the caller's from now on; -1
  // when there is no such (unknown or expired handle, another process's, taken already).
  int Take(const std::string& handle, pid_t pid);

 private:
  struct Handed {
    int fd = -1;
    pid_t pid = 0;
    uint64_t until_ms = 0;
  };

  FdHandover() = default;
  void Serve();
  // One message from connection `fd` of process `pid`: a descriptor, answered with its handle.
  // False when the connection is to be closed.
  bool Receive(int fd, pid_t pid);
  void Expire();

  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to stop Serve
  int directory_ = -1;      // read-only
  uint64_t connection_ms_ = kHandoverConnectionMs;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Handed> handed_;  // guarded by mutex_; by handle
};

// Client side: hands `fd` to the service's handover socket `path`; the handle to name it by,
// or empty when that failed (the reason in `why`).
std::string HandOver(const std::string& path, int fd, std::string* why);

// Client side: the service's shared directory, a read-only descriptor now the caller's; -1
// when the service at `path` has none or did not answer (the reason in `why`).
int FetchDirectory(const std::string& path, std::string* why);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_FD_HANDOVER_H
