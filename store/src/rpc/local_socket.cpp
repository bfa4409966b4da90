// local_socket.cpp: see local_socket.h.
#include "rpc/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "random_bytes.h"

namespace qor::zvo::engine {
namespace {

constexpr char kAbstractScheme[] = "unix-abstract:";
constexpr char kPathScheme[] = "unix:";
// A client's socket name: this prefix and 128 random bits in hex.
constexpr char kClientNamePrefix[] = "zelvo-client-";

// At most this many connections are noted at once: a flood of connections costs bounded
// memory; past it, a new connection goes unnoted (its join is refused, nothing else).
constexpr size_t kMaxLocalNoted = 4096;

struct NotedPeer {
  int fd = -1;
  ino_t socket = 0;  // the descriptor's socket when it was accepted
  LocalCredentials credentials;
};

std::mutex g_local_mutex;
std::map<std::string, NotedPeer> g_noted;  // guarded by g_local_mutex; by peer name
size_t g_local_prune_at = 64;                // guarded by g_local_mutex; g_noted's size that prunes

ino_t SocketInode(int fd) {
  struct stat st = {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// Forgets connections whose descriptor no longer holds their socket. Under g_local_mutex.
void ForgetClosed() {
  for (auto it = g_noted.begin(); it != g_noted.end();) {
    it = SocketInode(it->second.fd) == it->second.socket ? std::next(it) : g_noted.erase(it);
  }
  g_local_prune_at = std::max<size_t>(64, 2 * g_noted.size());
}

// The base directory of the service's socket: $XDG_RUNTIME_DIR when it is a directory this
// process may write, /tmp otherwise.
std::string BaseDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && access(runtime, W_OK | X_OK) == 0) {
    struct stat st = {};
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  return "/tmp";
}

}  // namespace

// ---- the service's socket path ----

std::unique_ptr<LocalSocketPath> LocalSocketPath::Make(std::string* why) {
  constexpr char kTemplate[] = "/zelvo-meta-XXXXXX";
  constexpr char kSocketName[] = "/meta.sock";
  std::string base = BaseDirectory();
  // The whole path must fit a socket address (108 bytes with its NUL).
  if (base.size() + sizeof kTemplate + sizeof kSocketName > sizeof(sockaddr_un::sun_path)) {
    base = "/tmp";
  }
  std::vector<char> directory(base.begin(), base.end());
  directory.insert(directory.end(), kTemplate, kTemplate + sizeof kTemplate);
  if (mkdtemp(directory.data()) == nullptr) {  // mode 0700
    *why = "cannot make a directory under " + base + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<LocalSocketPath> made(new LocalSocketPath());
  made->directory_ = directory.data();
  made->path_ = made->directory_ + kSocketName;
  return made;
}

LocalSocketPath::~LocalSocketPath() {
  unlink(path_.c_str());
  unlink(handover_path().c_str());
  rmdir(directory_.c_str());
}

// ---- who connected ----

bool IsLocalSocketPeer(const std::string& peer) {
  return peer.compare(0, std::strlen(kPathScheme), kPathScheme) == 0 ||
         peer.compare(0, std::strlen(kAbstractScheme), kAbstractScheme) == 0;
}

void NoteLocalConnection(int fd) {
  sockaddr_un address = {};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX) {
    return;
  }
  // Only a socket bound to an abstract name is told apart from others ("unix:" alone is every
  // unnamed one).
  const size_t name_length = length > offsetof(sockaddr_un, sun_path) + 1
                                 ? length - offsetof(sockaddr_un, sun_path) - 1
                                 : 0;
  if (name_length == 0 || address.sun_path[0] != '\0') return;
  ucred credentials = {};
  socklen_t credentials_length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentials_length) != 0) return;
  const std::string peer = kAbstractScheme + std::string(address.sun_path + 1, name_length);
  NotedPeer noted;
  noted.fd = fd;
  noted.socket = SocketInode(fd);
  noted.credentials.pid = credentials.pid;
  noted.credentials.uid = credentials.uid;
  std::lock_guard<std::mutex> lock(g_local_mutex);
  if (g_noted.size() >= g_local_prune_at) ForgetClosed();  // amortized: the table at least halves
  if (g_noted.size() < kMaxLocalNoted || g_noted.count(peer) != 0) g_noted[peer] = noted;
}

bool LocalCredentialsOf(const std::string& peer, LocalCredentials* found) {
  std::lock_guard<std::mutex> lock(g_local_mutex);
  auto it = g_noted.find(peer);
  if (it == g_noted.end()) return false;
  if (SocketInode(it->second.fd) != it->second.socket) {  // that connection is closed
    g_noted.erase(it);
    return false;
  }
  *found = it->second.credentials;
  return true;
}

bool NameLocalClientSocket(int fd) {
  sockaddr_storage family = {};
  socklen_t length = sizeof family;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&family), &length) != 0 ||
      family.ss_family != AF_UNIX) {
    return true;
  }
  const std::string name = kClientNamePrefix + RandomHex(16);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  const socklen_t address_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), address_length) == 0;
}

}  // namespace qor::zvo::engine
