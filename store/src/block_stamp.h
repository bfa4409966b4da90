// block_stamp.h: the stamp each block of a shared segment carries after its bytes, which lets a
// process that reads the block without holding it tell whether it still holds the object it
// looked for.
//
// A block of a shared segment is laid out as [data, rounded up to the allocator's granule]
// [BlockStamp][key, rounded up]. The meta writes the object's stamp (a number no other object of
// the store gets) when it publishes the object and clears it when the object leaves the index or
// the block's room goes back, whichever comes first. A reader that found the object (its
// address, size and stamp) copies optimistically:
//
//   stamp == expected (acquire) -> copy -> fence (acquire) -> stamp == expected again
//
// Room is placed again only after the stamp was cleared, and a writer writes it only after it
// was placed, so a copy that read any byte of a later object sees the cleared stamp on its second
// look: a read never returns bytes of another object, however long the reader stalls.
//
// The key and a checksum make a segment describe its own objects: a meta service that starts
// again finds them by scanning the segment for stamps (ScanStamps) and publishes them again.
#ifndef ZVO_STORE_BLOCK_STAMP_H
#define ZVO_STORE_BLOCK_STAMP_H

#include <atomic>
#include <cstdint>

#include "allocator.h"

namespace qor::zvo::engine {

inline constexpr uint32_t kStampMagic = 0x5a53544d;  // "ZSTM"

struct BlockStamp {
  std::atomic<uint64_t> stamp;     // 0: no object; otherwise the object's stamp
  std::atomic<uint32_t> accessed;  // set by readers that did not ask the meta; read by eviction
  uint32_t magic;                  // kStampMagic once the fields below are written
  uint64_t size;                   // the object's size
  uint32_t key_length;             // the key's bytes follow this stamp
  uint32_t reserved;
  uint64_t checksum;               // StampChecksum of the fields, the key and the stamp's offset
  uint64_t padding[3];
};
static_assert(sizeof(BlockStamp) == Allocator::kGranule, "a stamp takes one granule");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "stamps are shared between processes");

// Where the stamp of the block whose data starts at `data` and holds `size` bytes lives.
inline BlockStamp* StampOf(uint8_t* data, uint64_t size) {
  return reinterpret_cast<BlockStamp*>(data + Allocator::RoundedLength(size));
}

// Room after the stamp for a key of `key_bytes`.
inline uint64_t KeyRoom(uint64_t key_bytes) {
  return key_bytes == 0 ? 0 : Allocator::RoundedLength(key_bytes);
}

// Bytes a stamped block of `size` bytes with a key of `key_bytes` occupies; without a key, the
// bytes up to the end of the stamp (what a reader needs mapped). 0 on overflow.
inline uint64_t StampedLength(uint64_t size, uint64_t key_bytes = 0) {
  const uint64_t rounded = Allocator::RoundedLength(size);
  const uint64_t key = KeyRoom(key_bytes);
  if (rounded == 0 || (key_bytes != 0 && key == 0)) return 0;
  if (rounded > UINT64_MAX - Allocator::kGranule - key) return 0;
  return rounded + Allocator::kGranule + key;
}

// The checksum a stamp at `offset` of its segment carries (FNV-1a over the fields and the key).
inline uint64_t StampChecksum(uint64_t offset, uint64_t stamp, uint64_t size, const char* key,
                              uint32_t key_length) {
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  mix(&offset, sizeof offset);
  mix(&stamp, sizeof stamp);
  mix(&size, sizeof size);
  mix(&key_length, sizeof key_length);
  mix(key, key_length);
  return hash;
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_BLOCK_STAMP_H
