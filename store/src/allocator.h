// allocator.h: placement of blocks inside one segment's address range.
//
// Best fit over free extents kept in two ordered trees: one by (size, offset) to find the
// smallest extent that fits, one by offset to merge a freed block with its neighbours. Both
// operations are O(log n) in the number of free extents. Best fit with immediate coalescing keeps
// external fragmentation low for the mixed block sizes of a KV cache; internal fragmentation is
// below one granule per block. The allocator only does arithmetic on offsets: it never touches
// the memory it places, so a segment's pages stay unreserved until data is written.
//
// Not thread-safe: the owning segment serialises calls under its mutex.
#ifndef ZVO_STORE_ALLOCATOR_H
#define ZVO_STORE_ALLOCATOR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace qor::zvo::engine {

class Allocator {
 public:
  // Every block starts at a multiple of `granule` (a power of two, at least 64) and its length
  // is rounded up to one.
  static constexpr uint64_t kGranule = 64;

  // Manages [0, capacity) with capacity rounded down to the granule.
  explicit Allocator(uint64_t capacity);

  // Length that a request of `bytes` occupies; a request of 0 bytes still takes one granule so
  // that every block has an address of its own. Returns 0 on overflow.
  static uint64_t RoundedLength(uint64_t bytes);

  // Places a block of RoundedLength(bytes); false when no free extent is large enough.
  bool Allocate(uint64_t bytes, uint64_t* offset);

  // Places a block of RoundedLength(bytes) at `offset` (a multiple of the granule); false
  // unless that whole range is free. For blocks found again in memory that outlived its table.
  bool AllocateAt(uint64_t offset, uint64_t bytes);
  // Returns a block placed by Allocate or AllocateAt; `bytes` is the same request size. The caller never frees
  // a block twice.
  void Free(uint64_t offset, uint64_t bytes);

  uint64_t capacity() const { return capacity_; }
  uint64_t used_bytes() const { return capacity_ - free_bytes_; }
  uint64_t free_bytes() const { return free_bytes_; }
  uint64_t largest_free_extent() const;
  size_t free_extent_count() const { return by_offset_.size(); }

 private:
  void InsertFree(uint64_t offset, uint64_t length);
  void EraseFree(std::map<uint64_t, uint64_t>::iterator it);

  uint64_t capacity_;
  uint64_t free_bytes_;
  std::map<uint64_t, uint64_t> by_offset_;          // offset -> length of each free extent
  std::set<std::pair<uint64_t, uint64_t>> by_size_;  // (length, offset) of each free extent
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_ALLOCATOR_H
