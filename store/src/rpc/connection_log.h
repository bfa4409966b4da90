// connection_log.h: what the meta service's log says about a client's connection before any
// of its calls reaches a handler, each line naming the client's address as gRPC writes it
// ("ipv4:A.B.C.D:PORT", "ipv6:[ADDR]:PORT"): who connected (debug), and a TLS handshake that
// failed and why (a certificate another CA signed or that expired, no certificate, a client
// that speaks plain TCP to the TLS port).
//
// gRPC runs handshakes inside its transport and reports their failures through its own log
// function, without the peer. Two hooks of its core bring the address back:
// - A socket hook (socket_hook.h) sees each accepted connection's descriptor before gRPC reads
//   from it: the connection is noted with its address and its socket. (The same hook hands
//   connections to the local socket to local_socket.h, which notes who connected.)
// - gRPC's log function is replaced in the service's process: its lines go to the service's
//   log, one line each. A handshake failure is told with the address of the connection that
//   failed it, found among the noted connections: still open (the same socket), and no call
//   seen from it yet (NoteCall). The failing connection is always among them (gRPC closes it
//   only after it logged the failure); when others are too (clients in the middle of
//   connecting at that moment), they are named too, as "one of ...". At most kMaxNoted
//   connections are noted at once, so a flood of connections costs bounded memory and work;
//   while a connection left unnoted may still be in its handshake, a failure names nobody
//   rather than maybe the wrong client.
// gRPC's failure line reads the same on both ends of a connection: a process that serves and is
// also a TLS client of another service would have its own failed handshakes told as a client's.
#ifndef ZVO_STORE_RPC_CONNECTION_LOG_H
#define ZVO_STORE_RPC_CONNECTION_LOG_H

#include <string>

namespace grpc {
class ServerBuilder;
class ServerContextBase;
}

namespace qor::zvo::engine {

// Makes `builder`'s server note its connections as above, and sends gRPC's log lines of this
// process to the service's log from now on.
void WatchConnections(grpc::ServerBuilder* builder);

// A call came in `context`: its connection is past its handshake. One atomic load when no
// connection waits for its first call.
void NoteCall(grpc::ServerContextBase* context);

// What a handshake failure line of gRPC says went wrong, for people: the TLS library's reason
// ("certificate verify failed") with what it usually means for a client; empty when `line` is
// not a handshake failure.
std::string HandshakeFailure(const std::string& line);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_CONNECTION_LOG_H
