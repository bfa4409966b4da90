// meta_server.h: a meta served to other processes over RPC (`tcp://HOST:PORT`).
//
// The server wraps one embedded Meta (meta.h): every client is one service of it, contributing
// shared-memory segments that the server maps (to write block stamps and nothing else; bytes move
// between clients only). Each client keeps a session call open; when it ends without a Leave (the
// client died, or its connection broke) the server takes the client's service away, removes its
// shared-memory files and drops its placed-but-unpublished grants and its pins.
//
// Requests are checked before use: counts, sizes and key lengths against the limits of
// rpc_common.h, the caller's identity from its session token, ids and addresses against the
// tables. A bad request gets an error answer, never an out-of-range access.
#ifndef ZVO_STORE_RPC_META_SERVER_H
#define ZVO_STORE_RPC_META_SERVER_H

#include <cstdint>
#include <memory>
#include <string>

#include "meta.h"
#include "rpc/tls_files.h"
#include "shared_directory.h"

namespace grpc {
class Server;
}

namespace qor::zvo::engine {

class MetaServer {
 public:
  // Serves `meta` on `address` (HOST:PORT) until Stop; with `tls`, over TLS with the files of
  // `tls_paths`, requiring client certificates signed by its CA. ZVO_EADDRINUSE when the address
  // cannot be bound, ZVO_EINVAL for unusable TLS files (reason in `why`).
  static int32_t Start(const std::string& address, std::shared_ptr<Meta> meta, bool tls,
                       const TlsPaths& tls_paths, std::unique_ptr<MetaServer>* server,
                       std::string* why);
  ~MetaServer();
  MetaServer(const MetaServer&) = delete;
  MetaServer& operator=(const MetaServer&) = delete;

  // Stops serving; clients' sessions end (they rejoin a service started later on the address).
  void Stop();
  int port() const;

  class Service;

 private:
  MetaServer();
  std::shared_ptr<Meta> meta_;
  std::shared_ptr<SharedDirectory> directory_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_META_SERVER_H
