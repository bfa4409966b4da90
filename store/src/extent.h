// extent.h: room of one segment set aside ahead of need for a single writer, which fills it
// without asking and then publishes ranges of it.
//
// An Extent is placed by its segment's allocator as a block is (so its room counts as used for
// the watermarks and is never placed for anyone else), but it is no block: it carries no stamp
// and no generation and is on no eviction list. Its owner copies into it at offsets of its own
// choosing and publishes ranges of it; each range is claimed once (Segment::BlockInExtent),
// becomes an ordinary block of the segment, and goes back to the allocator when that block is
// released, so a publish that loses to -EEXIST frees its range. The unclaimed rest goes back
// when the last reference to the Extent goes. Until then nothing else is placed inside it:
// that is what lets the owner write into unclaimed bytes at any moment without a hold.
//
// Since nothing is published in an unclaimed range, it carries no valid stamp (the room was
// free, and its last block's stamp was cleared when that block was released): a meta that
// learns the segment again by its stamps sees only what was published.
//
// When a segment needs room that eviction cannot make, the meta asks its extents back
// (Segment::AskBackExtents): their owners are told to return them. A claim still succeeds
// until then, since the room was never placed for anyone else.
#ifndef ZVO_STORE_EXTENT_H
#define ZVO_STORE_EXTENT_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace qor::zvo::engine {

class Segment;

// How large an extent the meta sets aside for objects that occupy `need` bytes each of a
// segment (data, stamp and key room), for a writer about to fill `ahead` bytes (a batch; 0:
// one object): room for kExtentObjectsAhead such objects or `ahead`, whichever is more, at
// least kExtentMinBytes and at most kExtentMaxBytes, and never more than 1/kExtentShareOfFree of
// the segment's free room (so extents never push a segment into eviction on their own), but
// always `need` itself. An object of more than kExtentMaxBytes is placed as before.
inline constexpr uint64_t kExtentMinBytes = 4ull << 20;
inline constexpr uint64_t kExtentMaxBytes = 64ull << 20;
inline constexpr uint64_t kExtentObjectsAhead = 8;
inline constexpr uint64_t kExtentShareOfFree = 8;

// The length of an extent for `need` bytes in a segment with `free_bytes` free (see above);
// 0 when `need` is 0 or more than kExtentMaxBytes.
uint64_t ExtentLength(uint64_t need, uint64_t ahead, uint64_t free_bytes);

class Extent {
 public:
  ~Extent();  // gives the unclaimed ranges back to the segment
  Extent(const Extent&) = delete;
  Extent& operator=(const Extent&) = delete;

  Segment& segment() const { return *segment_; }
  // The extent's first byte, as an offset of its segment, and its length.
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }
  // True once the meta asked for the extent back.
  bool asked_back() const { return asked_back_.load(std::memory_order_acquire); }
  // Bytes not claimed yet.
  uint64_t unclaimed_bytes() const;

 private:
  friend class Segment;
  Extent(std::shared_ptr<Segment> segment, uint64_t offset, uint64_t length);

  const std::shared_ptr<Segment> segment_;  // kept alive while its room is set aside
  const uint64_t offset_;
  const uint64_t length_;
  // Ranges not claimed yet, offset -> length; guarded by the segment's mutex_.
  std::map<uint64_t, uint64_t> unclaimed_;
  std::atomic<bool> asked_back_{false};
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_EXTENT_H
