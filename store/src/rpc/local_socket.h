// local_socket.h: the meta service's Unix-domain socket, for the clients of its own host, and
// who is on the other end of each of its connections.
//
// The socket lives in a directory of its own that only the service's user may open (mode 0700,
// under $XDG_RUNTIME_DIR or /tmp): only that user's processes, and root's, can connect. Each
// accepted connection's credentials are taken from the kernel (SO_PEERCRED: the process that
// connected, its user) before gRPC reads from it. gRPC names a call's peer by the address of the
// socket that connected, so a client binds its socket to an abstract name of its own before it
// connects (random, 128 bits; a name is held by one socket at a time in a network namespace):
// a call's peer then leads to the credentials of its own connection. A connection from a socket
// without a name proves nothing.
#ifndef ZVO_STORE_RPC_LOCAL_SOCKET_H
#define ZVO_STORE_RPC_LOCAL_SOCKET_H

#include <sys/types.h>

#include <memory>
#include <string>

namespace qor::zvo::engine {

class LocalSocketPath {
 public:
  // A fresh private directory and the socket's path in it (nothing listens yet); null when no
  // directory can be made, with the reason in `why`.
  static std::unique_ptr<LocalSocketPath> Make(std::string* why);
  // Removes the sockets' files and the directory.
  ~LocalSocketPath();
  LocalSocketPath(const LocalSocketPath&) = delete;
  LocalSocketPath& operator=(const LocalSocketPath&) = delete;

  const std::string& path() const { return path_; }
  // Where clients hand their segments over (fd_handover.h), in the same directory.
  std::string handover_path() const { return directory_ + "/handover.sock"; }
  // The address gRPC listens on and connects to: "unix:PATH".
  std::string address() const { return "unix:" + path_; }

 private:
  LocalSocketPath() = default;
  std::string directory_;
  std::string path_;
};

// Who connected, as the kernel saw it when the connection was made.
struct LocalCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// True when `peer`, as gRPC names a call's peer, is a connection to a Unix-domain socket.
bool IsLocalSocketPeer(const std::string& peer);

// Notes the credentials of the accepted connection `fd` under its peer's name; a socket of
// another family, or a peer without a name, is not noted. Called by the server's socket hook.
// At most a few thousand connections are noted at once; closed ones are forgotten.
void NoteLocalConnection(int fd);

// The credentials of the connection gRPC names `peer` ("unix-abstract:NAME"), while that
// connection is open; false when none such was noted.
bool LocalCredentialsOf(const std::string& peer, LocalCredentials* found);

// Binds the client socket `fd` (not connected yet) to a fresh abstract name; true for sockets
// of other families, which are left alone. The client's socket hook.
bool NameLocalClientSocket(int fd);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_LOCAL_SOCKET_H
