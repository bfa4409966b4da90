// meta_server.h: a meta served to other processes over RPC (`tcp://HOST:PORT`).
//
// The server is the network shell around MetaRpcService (meta_rpc_service.h), which wraps one
// embedded Meta and holds the handlers and their checks: this side listens, applies TLS and
// message-size limits, and hands each call to its handler with the caller it resolved (session
// token, peer certificate). Each client keeps a session call open; when it ends without a Leave
// (the client died, or its connection broke) the client's service is taken away.
//
// It listens on a Unix-domain socket too, for clients of its own host (local_socket.h), and on
// their call lane beside it (lane_server.h), which serves the same handlers without gRPC: they
// learn the paths by asking over the network (Locate).
#ifndef ZVO_STORE_RPC_META_SERVER_H
#define ZVO_STORE_RPC_META_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "meta.h"
#include "rpc/local_socket.h"
#include "rpc/tls_files.h"
#include "shared_directory.h"

namespace grpc {
class Server;
class ServerBuilder;
}

namespace qor::zvo::engine {

class ChangeJournal;
class LaneServer;

// What standbys that follow a leader's changes (backup_enable) are given: the journal attached
// to its meta as the change feed (null: Follow is refused) and the secret they must present.
struct FollowSettings {
  std::shared_ptr<ChangeJournal> journal;
  std::string secret;
};

// The server settings of the service: message-size limits, keepalive pings and what a client's
// pings may be, the handshake's time limit, no shared port.
void ApplyServerArguments(grpc::ServerBuilder* builder);

class MetaServer {
 public:
  // Serves `meta` on `address` (HOST:PORT) until Stop; with `tls`, over TLS with the files of
  // `tls_paths`, requiring client certificates signed by its CA. ZVO_EADDRINUSE when the address
  // cannot be bound, ZVO_EINVAL for unusable TLS files (reason in `why`). `term` is the epoch
  // of this service's term as leader among standbys (0: it stands alone), which every join
  // reply carries; `leading` (with a term) is asked on every call, which is refused once it
  // answers false. `follow` lets standbys follow the changes.
  static int32_t Start(const std::string& address, std::shared_ptr<Meta> meta, bool tls,
                       const TlsPaths& tls_paths, std::unique_ptr<MetaServer>* server,
                       std::string* why, uint64_t term = 0,
                       std::function<bool()> leading = {}, FollowSettings follow = {});
  ~MetaServer();
  MetaServer(const MetaServer&) = delete;
  MetaServer& operator=(const MetaServer&) = delete;

  // Stops serving; clients' sessions end (they rejoin a service started later on the address).
  void Stop();
  // Lands the stamp writes the service's own duties made (eviction, expiry) in segments of other
  // hosts, as every call does for its own (MetaRpcService::Settle).
  void Settle();
  int port() const;
  const std::shared_ptr<Meta>& meta() const { return meta_; }

  class Service;

 private:
  MetaServer();
  std::shared_ptr<Meta> meta_;
  std::shared_ptr<SharedDirectory> directory_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<LocalSocketPath> local_socket_;  // where clients of this host may call
  std::unique_ptr<LaneServer> lane_;                // their call lane, in the same directory
  std::unique_ptr<LaneServer> tcp_lane_;            // the lane for other hosts (without TLS)
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_META_SERVER_H
