// socket_hook.h: a function of ours called with each socket gRPC makes, before gRPC uses it
// (gRPC's socket mutator, a channel argument). The service notes who connects with it; a client
// names its socket with it before it connects.
#ifndef ZVO_STORE_RPC_SOCKET_HOOK_H
#define ZVO_STORE_RPC_SOCKET_HOOK_H

#include <functional>

namespace grpc {
class ChannelArguments;
}

namespace qor::zvo::engine {

enum class SocketUse {
  kClientConnection,  // a channel's socket, before it connects
  kServerListener,    // a server's listening socket
  kServerConnection,  // a connection a server accepted, before gRPC reads from it
};

// A hook answers false to have gRPC close the socket and fail what it was for.
using SocketHook = std::function<bool(int fd, SocketUse use)>;

// Makes channels and servers built with `arguments` call `hook` on each of their sockets. One
// hook per set of arguments (a later one replaces it).
void SetSocketHook(grpc::ChannelArguments* arguments, SocketHook hook);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_SOCKET_HOOK_H
