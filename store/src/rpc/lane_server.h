// lane_server.h: the meta service's side of the call lane (lane_protocol.h).
//
// It listens on a stream socket in the service's private directory and admits a connection
// only from this service's user or root (the kernel's SO_PEERCRED of it, as for the gRPC
// socket); or, for clients of other hosts when the service runs without TLS, on a TCP port of
// the service's address, where a call proves who makes it by its session token alone, as an
// unencrypted gRPC call does (with TLS there is no TCP lane: calls stay on gRPC). Every
// connection gets a thread of its own, which reads one request at a time, runs
// the handler of MetaRpcService that gRPC would run with the caller the request names, settles
// the stamp writes as the gRPC shell does, and writes the answer. A connection that sends a
// frame that does not parse (an unknown call, a body too long) is closed; a request whose body
// is not its message gets an INVALID_ARGUMENT answer.
#ifndef ZVO_STORE_RPC_LANE_SERVER_H
#define ZVO_STORE_RPC_LANE_SERVER_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::zvo::engine {

class MetaRpcService;

class LaneServer {
 public:
  // Listens on `path` and serves `handlers` (which must outlive the server) until destroyed;
  // null when it cannot listen, with the reason in `why`.
  static std::unique_ptr<LaneServer> Start(const std::string& path, MetaRpcService* handlers,
                                           std::string* why);
  // The same on TCP: listens on a port of its own on `host` (an address, as the service's URL
  // names it; "[V6]" or V4).
  static std::unique_ptr<LaneServer> StartTcp(const std::string& host, MetaRpcService* handlers,
                                              std::string* why);
  // Stops accepting, ends every connection (a call running finishes its handler first) and
  // removes the socket's file.
  ~LaneServer();
  LaneServer(const LaneServer&) = delete;
  LaneServer& operator=(const LaneServer&) = delete;

  const std::string& path() const { return path_; }  // empty on TCP
  int port() const { return port_; }                  // 0 on a Unix-domain socket
  // Connections open now (for tests).
  size_t connection_count();

 private:
  struct Connection;

  LaneServer() = default;
  void Accept();
  void Serve(const std::shared_ptr<Connection>& connection);
  // One request of `connection` answered; false when the connection is to close.
  bool Answer(Connection& connection, std::string* body, std::string* answer);

  // Listens with `listener` (bound, listening) and serves on a thread of its own.
  static std::unique_ptr<LaneServer> Serving(int listener, MetaRpcService* handlers, bool tcp);

  MetaRpcService* handlers_ = nullptr;
  bool tcp_ = false;
  int port_ = 0;
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to once, to stop the accepting thread
  std::thread acceptor_;
  std::mutex mutex_;
  bool stopping_ = false;                                 // guarded by mutex_
  std::vector<std::shared_ptr<Connection>> connections_;  // guarded by mutex_
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_LANE_SERVER_H
