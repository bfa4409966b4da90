// lane_protocol.h: the call lane, how clients of the meta service's own host make its unary calls
// without gRPC, and what both ends agree on: the frames, the calls it carries, its limits.
//
// A unary call through gRPC costs about ten times a bare round trip on a Unix-domain socket (on a
// small virtual machine, 170-190 µs against 15-20 µs): its client and server each hand a call
// between several threads. A put is two calls, so that cost bounds every write. The lane is a
// stream socket in the service's private directory (local_socket.h), beside its gRPC socket:
// each connection is served by a thread of its own that reads a request, runs its handler (the
// same MetaRpcService handler gRPC would) and writes the answer, so a call is one write and one
// read on each side.
//
// Frames, in the host's byte order (both ends are on one host), on a connection that carries one call at a time:
//   service hello, once, after the connection is admitted: LaneHello
//   request: LaneRequestHeader, then `body_bytes` of the request message (protobuf)
//   answer:  LaneAnswerHeader, then `body_bytes` of the reply message when `code` is 0 (gRPC's
//            OK), else of the error's text
// The caller's session is named in every request, as gRPC calls name it in their metadata;
// the service takes who calls from it alone. Join, the session's stream and the others that are
// not listed below stay on gRPC.
#ifndef ZVO_STORE_RPC_LANE_PROTOCOL_H
#define ZVO_STORE_RPC_LANE_PROTOCOL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/rpc_common.h"

namespace qor::zvo::engine {

// The calls the lane carries: X(id, name, request message, reply message). Ids are on the wire:
// never reuse one.
#define ZVO_LANE_CALLS(X)                             \
  X(1, Leave, ServiceRequest, Status)                 \
  X(2, Place, PlaceRequest, PlaceReply)               \
  X(3, Publish, PublishRequest, StatusList)           \
  X(4, Abandon, AbandonRequest, Status)               \
  X(5, FindForRead, KeysRequest, FindReply)           \
  X(6, ContainsEach, KeysRequest, StatusList)         \
  X(7, Describe, KeysRequest, RecordList)             \
  X(8, Remove, KeysRequest, StatusList)               \
  X(9, RemoveAll, ServiceRequest, Status)             \
  X(10, AddLeases, LeaseRequest, StatusList)          \
  X(11, DropLeases, LeaseRequest, StatusList)         \
  X(12, Allocate, AllocateRequest, AddressList)       \
  X(13, PinRange, PinRequest, PinReply)               \
  X(14, Unpin, UnpinRequest, Status)                  \
  X(15, Finish, FinishRequest, StatusList)            \
  X(16, DescribeSegment, SegmentRequest, SegmentReply) \
  X(17, RepairDone, RepairReport, StatusList)         \
  X(18, ConfirmRefusals, RefusedWriters, Status)      \
  X(19, GiveUp, ServiceRequest, Status)               \
  X(20, Ping, ServiceRequest, Status)                 \
  X(21, TakeExtent, ExtentRequest, ExtentReply)       \
  X(22, PublishInExtent, ExtentPublishRequest, ExtentPublishReply)

inline constexpr uint32_t kLaneMagic = 0x4e4c565au;  // "ZVLN"
inline constexpr uint32_t kLaneVersion = 1;

struct LaneHello {
  uint32_t magic;
  uint32_t version;
};

struct LaneRequestHeader {
  uint32_t body_bytes;
  uint16_t call;         // an id of ZVO_LANE_CALLS
  uint8_t token_bytes;   // 0 (no session) or kTokenBytes
  uint8_t reserved;      // 0
  uint64_t term;         // the term the call is meant for (as kTermHeader); 0: none named
  uint8_t token[kTokenBytes];  // the session token, raw
};

struct LaneAnswerHeader {
  uint32_t body_bytes;
  int32_t code;   // a grpc::StatusCode
  uint64_t term;  // the answering service's term (0: it stands alone)
};

static_assert(sizeof(LaneHello) == 8, "frames have no padding");
static_assert(sizeof(LaneRequestHeader) == 32, "frames have no padding");
static_assert(sizeof(LaneAnswerHeader) == 16, "frames have no padding");

// A request or answer body longer than this is refused (the connection closes).
inline constexpr uint32_t kMaxLaneBody = static_cast<uint32_t>(kMaxMessageBytes);
// Connections one service serves at once (each holds a thread); more are refused at once.
inline constexpr size_t kMaxLaneConnections = 512;

// Moves exactly `bytes` through socket `fd`, retrying on EINTR and short transfers; a socket in
// non-blocking mode waits for it until `deadline_ms` (NowMs time; 0: no deadline, for blocking
// sockets), or until `abandon` (when given) is set (errno ECONNABORTED), which it looks at
// every kLaneAbandonCheckMs. False when the peer closed, the deadline passed (errno ETIMEDOUT),
// the wait was abandoned or the socket failed; what was moved of it then is unknown.
bool LaneSend(int fd, const void* data, size_t bytes, uint64_t deadline_ms,
              const std::atomic<bool>* abandon = nullptr);
bool LaneReceive(int fd, void* data, size_t bytes, uint64_t deadline_ms,
                 const std::atomic<bool>* abandon = nullptr);
inline constexpr int kLaneAbandonCheckMs = 20;

// The path of the lane's socket in the service's directory, beside its gRPC socket at
// `grpc_socket`.
std::string LanePathBeside(const std::string& grpc_socket);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_LANE_PROTOCOL_H
