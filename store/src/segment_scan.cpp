// segment_scan.cpp: scanning a shared segment for its objects' stamps (see segment_scan.h).
#include "segment_scan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "block_stamp.h"

namespace qor::zvo::engine {
namespace {

constexpr uint32_t kMaxScannedKey = 64 << 10;

}  // namespace

std::vector<FoundObject> ScanStamps(const SegmentMemory& memory) {
  std::vector<FoundObject> found;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t capacity = memory.capacity();
  uint8_t* const base = memory.base();
  // Which pages exist: a page never written reads as zeros, and touching it would make it.
  std::vector<unsigned char> resident((capacity + page - 1) / page);
  if (mincore(base, capacity, resident.data()) != 0) return found;
  uint64_t at = 0;
  while (at + sizeof(BlockStamp) <= capacity) {
    if ((resident[at / page] & 1) == 0) {
      at = (at / page + 1) * page;
      continue;
    }
    const auto* stamp = reinterpret_cast<const BlockStamp*>(base + at);
    const uint64_t value = stamp->stamp.load(std::memory_order_acquire);
    const uint64_t rounded = Allocator::RoundedLength(stamp->size);
    const uint64_t key_room = KeyRoom(stamp->key_length);
    const bool plausible = value != 0 && stamp->magic == kStampMagic && stamp->key_length != 0 &&
                           stamp->key_length <= kMaxScannedKey && rounded != 0 && rounded <= at &&
                           key_room <= capacity - at - sizeof(BlockStamp);
    if (!plausible) {
      at += Allocator::kGranule;
      continue;
    }
    const char* key = reinterpret_cast<const char*>(stamp + 1);
    // The key's pages must exist before they are read.
    const uint64_t key_end = at + sizeof(BlockStamp) + stamp->key_length;
    bool key_resident = true;
    for (uint64_t p = (at + sizeof(BlockStamp)) / page; p <= (key_end - 1) / page; ++p) {
      key_resident = key_resident && (resident[p] & 1) != 0;
    }
    if (!key_resident ||
        StampChecksum(at, value, stamp->size, key, stamp->key_length) != stamp->checksum) {
      at += Allocator::kGranule;
      continue;
    }
    FoundObject object;
    object.offset = at - rounded;
    object.size = stamp->size;
    object.stamp = value;
    object.key.assign(key, stamp->key_length);
    found.push_back(std::move(object));
    at += sizeof(BlockStamp) + key_room;
  }
  return found;
}

}  // namespace qor::zvo::engine
