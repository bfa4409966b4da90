// rpc_common.h: what the meta service and its clients agree on besides the messages: the
// session token's header, how long a silent peer is trusted, and limits on requests.
#ifndef ZVO_STORE_RPC_RPC_COMMON_H
#define ZVO_STORE_RPC_RPC_COMMON_H

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <string>

namespace qor::zvo::engine {

// Every call after Join carries the session token Join answered in this header; the service
// takes the caller's service id from the token, never from the request.
inline constexpr char kTokenHeader[] = "zelvo-token";

// Transport keepalive: a peer that answers no ping within this time is gone.
inline constexpr int kKeepaliveMs = 500;
inline constexpr int kKeepaliveTimeoutMs = 1000;
// How often the service writes on a client's session (which also tells it the client is gone).
inline constexpr int kSessionBeatMs = 250;

// Limits on one request: a longer batch or key is refused whole.
inline constexpr size_t kMaxBatch = 1 << 20;
inline constexpr size_t kMaxKeyBytes = 64 << 10;
inline constexpr int kMaxMessageBytes = 256 << 20;
// Preferred services of one placement; a client's host identity and backend id.
inline constexpr int kMaxReplicas = 1024;
inline constexpr size_t kMaxNameBytes = 1024;
// A transport address or a segment's transport key (UCX's are a few hundred bytes).
inline constexpr size_t kMaxXnetBytes = 16 << 10;
// How long the service waits for its stamp writes to reach a segment of another host before
// it takes that host's client for gone.
inline constexpr uint32_t kMirrorFlushMs = 2000;

// A call's failure as a store status: ZVO_ENOTCONN (service unreachable or session gone), ZVO_ETIMEDOUT (no
// answer in time), ZVO_EACCES (refused credentials), ZVO_EPROTO (anything else).
inline int32_t StatusOfCall(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return 0;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::FAILED_PRECONDITION:  // no session: not (yet) joined again
      return -ENOTCONN;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return -ETIMEDOUT;
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED:
      return -EACCES;
    default:
      return -EPROTO;
  }
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_RPC_COMMON_H
