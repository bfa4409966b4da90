// lane_client.h: a client's side of the call lane (lane_protocol.h) to the meta service: of its
// own host through the service's private directory, or of another host over TCP.
//
// Calls of several threads go at once, each on a connection of its own: a connection carries
// one call at a time and goes back to a small pool once answered. A call that cannot get a
// connection (the service has no lane, refuses one more, or is gone) answers kLaneUnused having
// sent nothing, and the caller makes it over gRPC instead; once a request has gone out, what
// happens is the call's answer (a connection that breaks then, or a call that outlives its
// time, is ZVO_ENOTCONN or ZVO_ETIMEDOUT, as over gRPC).
#ifndef ZVO_STORE_RPC_LANE_CLIENT_H
#define ZVO_STORE_RPC_LANE_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace qor::zvo::engine {

// Not a store status: the call was not made, and goes over gRPC.
inline constexpr int32_t kLaneUnused = 1;

class LaneClient {
 public:
  // A lane to the service listening at `path`; connects on first use.
  explicit LaneClient(std::string path);
  // A lane over TCP to the service's lane port `port` at `host` (the host of its URL; a name
  // is looked up at each new connection).
  LaneClient(std::string host, int port);
  ~LaneClient();  // closes the idle connections
  LaneClient(const LaneClient&) = delete;
  LaneClient& operator=(const LaneClient&) = delete;

  const std::string& path() const { return path_; }

  // Makes call `call` (an id of ZVO_LANE_CALLS) with `request` under the session `token` (raw,
  // kTokenBytes; a call without a session is not made) for term `term`: the store status of the call
  // as StatusOfCall gives it, with `reply` filled when it is ZVO_OK and `answered_term` the
  // answering service's term; or kLaneUnused. A call whose session is found lost meanwhile
  // (`session_lost`, when given, is set: the session's stream broke, as with a service paused
  // or cut off) stops waiting for its answer and answers ZVO_ENOTCONN, as a gRPC call on the
  // broken connection would.
  int32_t Call(uint16_t call, uint64_t term, const std::string& token,
               const google::protobuf::MessageLite& request, google::protobuf::MessageLite* reply,
               std::chrono::milliseconds timeout, uint64_t* answered_term,
               const std::atomic<bool>* session_lost = nullptr);

 private:
  // An idle connection, or a new one (its hello read); -1 when none can be had.
  int Take(uint64_t deadline_ms);
  void Give(int fd);

  const std::string path_;  // empty: over TCP, to host_:port_
  const std::string host_;
  const int port_ = 0;
  std::mutex mutex_;
  std::vector<int> idle_;          // guarded by mutex_
  uint64_t refused_until_ms_ = 0;  // guarded by mutex_: no new connection is tried before then
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_LANE_CLIENT_H
