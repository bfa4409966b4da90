// global_address.h: the 64-bit address of a byte in a store, the same in every process.
//
// A location in a store is (segment id, generation, offset), packed into one 64-bit value:
//
//   63          54 53                40 39                                      0
//  +--------------+--------------------+-----------------------------------------+
//  |  segment id  |     generation     |  byte offset inside the segment         |
//  +--------------+--------------------+-----------------------------------------+
//      10 bits            14 bits                        40 bits
//
// Segment ids start at 1, so no valid address is 0 (the "no address" answer of BatchAlloc). A
// block's generation comes from its segment's counter when the block is placed and is checked
// on every access through its address: an address kept past its block's life (a reclaimed
// two-phase allocation, a removed object) names a generation the segment no longer has there,
// and the access answers ZVO_EFAULT instead of reaching the bytes of whatever lives there now.
// The counter wraps after 2^14 placements in one segment, so a stale address is caught unless
// a multiple of 16384 blocks were placed in its segment before the one now covering it. Adding
// an offset inside the block keeps the upper fields, so ranges inside a block are addressed as
// usual. A segment holds at most 2^40 bytes (1 TiB); a process maps at most 1023 segments.
#ifndef ZVO_STORE_GLOBAL_ADDRESS_H
#define ZVO_STORE_GLOBAL_ADDRESS_H

#include <cstdint>

namespace qor::zvo::engine {

struct GlobalAddress {
  uint32_t segment = 0;
  uint32_t generation = 0;
  uint64_t offset = 0;
};

inline constexpr unsigned kOffsetBits = 40;
inline constexpr unsigned kGenerationBits = 14;
inline constexpr unsigned kSegmentIdBits = 10;
inline constexpr uint64_t kMaxSegmentBytes = 1ull << kOffsetBits;
inline constexpr uint32_t kMaxSegmentId = (1u << kSegmentIdBits) - 1;
inline constexpr uint32_t kGenerationMask = (1u << kGenerationBits) - 1;

inline constexpr uint64_t PackAddress(uint32_t segment, uint32_t generation, uint64_t offset) {
  return static_cast<uint64_t>(segment) << (kOffsetBits + kGenerationBits) |
         static_cast<uint64_t>(generation & kGenerationMask) << kOffsetBits |
         (offset & (kMaxSegmentBytes - 1));
}

inline constexpr GlobalAddress UnpackAddress(uint64_t address) {
  return {static_cast<uint32_t>(address >> (kOffsetBits + kGenerationBits)),
          static_cast<uint32_t>(address >> kOffsetBits) & kGenerationMask,
          address & (kMaxSegmentBytes - 1)};
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_GLOBAL_ADDRESS_H
