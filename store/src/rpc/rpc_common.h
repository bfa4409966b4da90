// rpc_common.h: what the meta service and its clients agree on besides the messages: the
// session token's header, how long a silent peer is trusted, and limits on requests.
#ifndef ZVO_STORE_RPC_RPC_COMMON_H
#define ZVO_STORE_RPC_RPC_COMMON_H

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <string>

namespace qor::zvo::engine {

// Every call after Join carries the session token Join answered in this header, as lowercase
// hex; the service takes the caller's service id from the token, never from the request.
// Tokens are kTokenBytes bytes from the kernel's random source: unguessable, never reused.
inline constexpr char kTokenHeader[] = "zelvo-token";
// Among standby services, the term a call is meant for (the client's) and the term of the service
// that answers (the reply's trailing metadata), in decimal; absent outside standby services.
inline constexpr char kTermHeader[] = "zelvo-term";
inline constexpr size_t kTokenBytes = 16;

// A token as the header carries it, and back (false for anything but 2 * kTokenBytes hex
// digits).
inline std::string TokenText(const std::string& raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(raw.size() * 2);
  for (unsigned char byte : raw) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}
inline bool TokenFromText(const std::string& text, std::string* raw) {
  if (text.size() != 2 * kTokenBytes) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  raw->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    raw->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// Transport keepalive: a peer that answers no ping within this time is gone.
inline constexpr int kKeepaliveMs = 500;
inline constexpr int kKeepaliveTimeoutMs = 1000;
// How long one connection attempt to the service (TCP, then the TLS handshake) may take. gRPC
// carries a reconnecting channel forward only while some thread waits on it: a client waits on
// its own channel while it joins or rejoins (RemoteMeta::AwaitChannel), and no attempt is cut
// shorter than a handshake over a slow link needs.
inline constexpr int kConnectTimeoutMs = 2000;
// How long the service lets a connection's handshake take before it closes it (a client whose
// link was cut mid-handshake holds nothing for gRPC's default of 120 s).
inline constexpr int kServerHandshakeTimeoutMs = 10000;
// How often the service writes on a client's session (which also tells it the client is gone).
inline constexpr int kSessionBeatMs = 250;

// Limits on one request: a longer batch or key, or more key bytes in all, is refused whole.
// The client splits its batches to fit (kClientBatch keys or kClientBatchKeyBytes bytes of
// keys per request), so only a hostile request meets them.
inline constexpr size_t kMaxBatch = 1 << 20;
inline constexpr size_t kMaxKeyBytes = 64 << 10;
inline constexpr size_t kMaxRequestKeyBytes = 32 << 20;
inline constexpr size_t kClientBatch = 1 << 16;
inline constexpr size_t kClientBatchKeyBytes = 8 << 20;
inline constexpr int kMaxMessageBytes = 64 << 20;
// Grants (placed, unpublished) and pins one client may hold at once; more are refused with
// ZVO_EBUSY until some are published, abandoned or unpinned.
inline constexpr size_t kMaxOpenGrants = 1 << 16;
// A client that joined must open its session within this time, or it is dropped as a silent
// one is (its grants go with it).
inline constexpr int kSessionOpenMs = 2000;
// A client dropped for silence whose process may still write (another host's, or one whose
// process this service cannot watch) keeps the space it was granted this long, unless it comes
// back sooner; a dropped client of this host keeps it until its process is gone.
inline constexpr int kFenceHoldMs = 60000;
// How long a rejoin may take: the service learns again what the client's segments hold
// before it answers, however many objects that is.
inline constexpr int kRejoinTimeoutS = 600;
// Preferred services of one placement; a client's host identity and backend id.
inline constexpr int kMaxReplicas = 1024;
inline constexpr size_t kMaxNameBytes = 1024;
// A transport address or a segment's transport key (UCX's are a few hundred bytes).
inline constexpr size_t kMaxXnetBytes = 16 << 10;
// How long the service waits for its stamp writes to reach a segment of another host before
// it takes that host's client for gone.
inline constexpr uint32_t kMirrorFlushMs = 2000;
// Extents one client may hold at once: the one it fills and a few it retired whose last
// copies are still on the way. More are refused with ZVO_EBUSY (the client places as before).
inline constexpr size_t kMaxExtentsHeld = 8;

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
