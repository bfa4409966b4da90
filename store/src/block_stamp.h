// block_stamp.h: the stamp each block of a shared segment carries after its bytes, which lets a
// process that reads the block without holding it tell whether it still holds the object it
// looked for.
//
// A block of a shared segment is laid out as [data, rounded up to the allocator's granule]
// [BlockStamp]. The meta writes the object's stamp (a number no other object of the store gets)
// when it publishes the object and clears it before the block's room can be placed again. A
// reader that found the object (its address, size and stamp) copies optimistically:
//
//   stamp == expected (acquire) -> copy -> fence (acquire) -> stamp == expected again
//
// Room is placed again only after the stamp was cleared, and a writer writes it only after it
// was placed, so a copy that read any byte of a later object sees the cleared stamp on its second
// look: a read never returns bytes of another object, however long the reader stalls.
#ifndef ZVO_STORE_BLOCK_STAMP_H
#define ZVO_STORE_BLOCK_STAMP_H

#include <atomic>
#include <cstdint>

#include "allocator.h"

namespace qor::zvo::engine {

struct BlockStamp {
  std::atomic<uint64_t> stamp;     // 0: no object; otherwise the object's stamp
  std::atomic<uint32_t> accessed;  // set by readers that did not ask the meta; read by eviction
  uint32_t reserved;
  uint64_t size;                   // the object's size (for whoever inspects the segment)
  uint64_t padding[5];
};
static_assert(sizeof(BlockStamp) == Allocator::kGranule, "a stamp takes one granule");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "stamps are shared between processes");

// Where the stamp of the block whose data starts at `data` and holds `size` bytes lives.
inline BlockStamp* StampOf(uint8_t* data, uint64_t size) {
  return reinterpret_cast<BlockStamp*>(data + Allocator::RoundedLength(size));
}

// Bytes a stamped block of `size` bytes occupies (0 on overflow).
inline uint64_t StampedLength(uint64_t size) {
  const uint64_t rounded = Allocator::RoundedLength(size);
  return rounded == 0 || rounded > UINT64_MAX - Allocator::kGranule ? 0
                                                                    : rounded + Allocator::kGranule;
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_BLOCK_STAMP_H
