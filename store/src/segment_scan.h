// segment_scan.h: finding the objects a shared segment holds from its stamps alone, for a meta
// that starts again while its clients' segments outlived the one before it.
#ifndef ZVO_STORE_SEGMENT_SCAN_H
#define ZVO_STORE_SEGMENT_SCAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "segment_memory.h"

namespace qor::zvo::engine {

// One object found in a segment.
struct FoundObject {
  uint64_t offset = 0;  // of its first byte in the segment
  uint64_t size = 0;
  uint64_t stamp = 0;
  std::string key;
};

// Every block of `memory` whose stamp is set, whole (magic, checksum over its offset, fields
// and key) and inside the segment, in offset order. Pages never written are skipped without
// being touched. A block's stamp is cleared before its room is used again, so what is found is
// what the segment held when its meta went; bytes of an object that happen to form a valid
// stamp (checksum included) for their own offset would be taken for one.
std::vector<FoundObject> ScanStamps(const SegmentMemory& memory);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_SEGMENT_SCAN_H
