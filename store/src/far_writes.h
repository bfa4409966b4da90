// far_writes.h: writes of one batch into other hosts' segments, several objects to a message.
//
// Every write is an active message its segment's owner lands and answers (xnet/transport.h), so
// small objects cost one message and one answer each. With aggregation, the small objects of a
// batch bound for one remote segment go as runs: one message carrying up to max_blocks
// objects' pieces, each landed at its own range (the owner checks the writer's serial and every
// range as for one write, and lands all of them or none). Unlike reads, a run's objects need
// not lie back to back: the message names each range.
#ifndef ZVO_STORE_FAR_WRITES_H
#define ZVO_STORE_FAR_WRITES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "far_reads.h"
#include "piece.h"
#include "xnet/transport.h"

namespace qor::zvo::engine {

// One object's bytes (`pieces`, back to back) to write at `offset` of `region`.
struct FarWrite {
  std::shared_ptr<xnet::RemoteRegion> region;
  uint64_t offset;
  uint64_t size;
  const std::vector<Piece>* pieces;
};

// When writes go as runs: runs of limits.max_blocks objects at most (below 2: none), of
// objects of at most limits.max_block_bytes.
inline RunLimits WriteRunLimits(uint32_t max_blocks) {
  RunLimits limits;
  limits.max_blocks = max_blocks;
  // Measured between test hosts over TCP, batch_put_from of 1024 objects of 4 KiB took 1.4
  // times less time with runs of 16, of 16 KiB as much less, of 64 KiB about as long (the meta
  // service's placing and publishing, which runs do not change, then weighs most): larger
  // objects go alone.
  limits.max_block_bytes = 64 << 10;
  return limits;
}

// Posts every write of `writes` to `transfers` (the caller waits): runs of objects bound for one
// segment as `limits` allow, the others a put per piece. The number of messages posted.
size_t PostFarWrites(xnet::Transfers& transfers, const std::vector<FarWrite>& writes,
                     const RunLimits& limits);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_FAR_WRITES_H
