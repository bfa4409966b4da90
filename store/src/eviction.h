// eviction.h: making room in a segment by dropping least recently used objects.
//
// Candidates are the objects with a replica in the segment that are neither leased nor pinned
// by a transfer; they go oldest access first, one at a time, until the caller's goal is met. An
// evicted object leaves the index with all its replicas. Each removal re-checks lease and pins
// under the shard's mutex, so an object that a reader pinned meanwhile survives.
#ifndef ZVO_STORE_EVICTION_H
#define ZVO_STORE_EVICTION_H

#include <cstdint>
#include <functional>

#include "object_index.h"
#include "segment.h"

namespace qor::zvo::engine {

// Evicts until `done()` answers true or no candidate is left. Returns the number evicted.
size_t EvictLeastRecentlyUsed(ObjectIndex& index, const Segment& segment,
                              const std::function<bool()>& done);

// Bytes of `segment` at `percent` of its capacity.
inline uint64_t WatermarkBytes(const Segment& segment, uint32_t percent) {
  return segment.capacity() / 100 * percent + segment.capacity() % 100 * percent / 100;
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_EVICTION_H
