// connection_log.h: what the meta service's log says about a client's connection before any
// of its calls reaches a handler, each line naming the client's address as gRPC writes it
// ("ipv4:A.B.C.D:PORT", "ipv6:[ADDR]:PORT"): who connected (debug), a client that speaks plain
// TCP to a TLS port (or TLS to a plain one), a TLS handshake that failed and why.
//
// gRPC runs handshakes inside its transport and reports their failures through its own log
// function, without the peer. Two hooks of its core bring the address back:
// - A socket mutator (a server channel argument) sees each accepted connection's descriptor
//   before gRPC reads from it. The connection is noted with its address; its first bytes are
//   peeked (the listener defers accepts until a client has sent something, so they are there):
//   a client that does not open with a TLS record on a TLS port is named at once.
// - gRPC's log function is replaced in the service's process: its lines go to the service's
//   log, one line each. A handshake failure is told with the address of the connection that
//   failed it, found among the noted connections: still open (same socket), and no call seen
//   from it yet (NoteCall). The failing connection is always among them (gRPC closes it only
//   after it logged the failure); when others are too (clients in the middle of connecting at
//   that moment), all are named, as "one of ...". A client already named as not speaking TLS
//   gets no second line for the same failure.
#ifndef ZVO_STORE_RPC_CONNECTION_LOG_H
#define ZVO_STORE_RPC_CONNECTION_LOG_H

#include <string>

namespace grpc {
class ServerBuilder;
class ServerContext;
}

namespace qor::zvo::engine {

// Makes `builder`'s server note its connections as above (`tls`: its port speaks TLS), and
// sends gRPC's log lines of this process to the service's log from now on.
void WatchConnections(grpc::ServerBuilder* builder, bool tls);

// A call came in `context`: its connection is past its handshake. One atomic load when no
// connection waits for its first call.
void NoteCall(grpc::ServerContext* context);

// What a handshake failure line of gRPC says went wrong, for people: the TLS library's reason
// ("certificate verify failed") with what it usually means for a client; empty when `line` is
// not a handshake failure.
std::string HandshakeFailure(const std::string& line);

// What a client's first bytes say about it on a port with or without `tls`: empty when they
// fit (or are too few to tell), else why they do not.
std::string FirstBytesMismatch(const unsigned char* bytes, size_t count, bool tls);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_CONNECTION_LOG_H
