// pending_writes.h: two-phase allocations that are reserved but not yet committed.
//
// BatchAlloc parks a block here under its key; BatchWriteFinish takes it out and either
// publishes it as an object or lets it go. Each allocation carries a deadline: one that passes it
// unfinished is abandoned, and whoever meets it first (a later allocation, a finish, the meta
// service's duty, an allocation short of room) frees it.
#ifndef ZVO_STORE_PENDING_WRITES_H
#define ZVO_STORE_PENDING_WRITES_H

#include <cstdint>
#include <functional>
#include <string>

#include "segment.h"
#include "sharded_map.h"

namespace qor::zvo::engine {

struct PendingWrite {
  BlockRef block;
  uint64_t expires_ms = 0;
  int32_t owner = -1;  // the service that allocated it; only that one finishes it
};

class PendingWrites {
 public:
  static constexpr size_t kShards = 16;

  // Parks `write` under `key`; false when a live allocation already holds the key (an expired
  // one is dropped and replaced).
  bool Add(const std::string& key, PendingWrite write, uint64_t now_ms);
  // Moves the allocation of `key` made by service `owner` out; false when there is none (an
  // allocation of another service stays). An expired allocation is taken out too (and freed
  // when `out` goes) but answers false.
  bool Take(const std::string& key, int32_t owner, uint64_t now_ms, PendingWrite* out);
  // Frees every allocation whose deadline has passed; returns how many went.
  size_t ReclaimExpired(uint64_t now_ms);
  // Frees every allocation whose block lies in a segment for which `doomed` holds.
  size_t DropIf(const std::function<bool(const Segment*)>& doomed);
  size_t size() const { return map_.size(); }

 private:
  // Frees every allocation for which `doomed` holds; returns how many went.
  size_t DropWhere(const std::function<bool(const PendingWrite&)>& doomed);

  ShardedMap<PendingWrite, kShards> map_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_PENDING_WRITES_H
