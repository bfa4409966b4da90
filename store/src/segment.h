// segment.h: the memory one local service contributes to a store for one tier.
//
// A segment is one anonymous mapping reserved with MAP_NORESERVE, so pages are backed only once
// data is written to them. Blocks inside it are placed by the Allocator and tracked by offset so
// that a raw address (a two-phase write's global address) can be traced back to its block.
// A BlockRef is a counted reference to a block: the block's memory stays valid, and stays out of
// the allocator's free lists, until the last reference goes. A segment with live blocks holds
// itself (a shared pointer to itself, dropped with its last block), so a segment taken away by
// Close stays mapped until every transfer using it has finished. A BlockRef is two pointers:
// per-key metadata is what bounds how many small objects a store can index.
#ifndef ZVO_STORE_SEGMENT_H
#define ZVO_STORE_SEGMENT_H

#include <zvo/zelvo_store.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "allocator.h"

namespace qor::zvo::engine {

class Segment;

// Book-keeping of one placed block; lives in its segment's block map, keyed by offset.
struct BlockNode {
  uint64_t length = 0;                       // bytes asked for (the object's size)
  std::atomic<uint32_t> refs{0};             // BlockRefs alive; 0 means the block is going away
  std::atomic<bool> open_for_writes{false};  // an unfinished two-phase allocation
};
using BlockEntry = std::map<uint64_t, BlockNode>::value_type;  // (offset, node)

class BlockRef {
 public:
  BlockRef() = default;
  BlockRef(const BlockRef& other);
  BlockRef(BlockRef&& other) noexcept;
  BlockRef& operator=(BlockRef other) noexcept;
  ~BlockRef();

  explicit operator bool() const { return entry_ != nullptr; }
  Segment* segment() const { return segment_; }
  // True when both refer to the one block (not merely to equal bytes).
  bool SameBlock(const BlockRef& other) const { return entry_ == other.entry_; }
  uint64_t offset() const { return entry_->first; }
  uint64_t length() const { return entry_->second.length; }
  uint8_t* data() const;
  uint64_t address() const { return reinterpret_cast<uint64_t>(data()); }
  bool open_for_writes() const {
    return entry_->second.open_for_writes.load(std::memory_order_acquire);
  }
  // Seals a two-phase block once its object is committed: no copy may write into it later.
  void Seal() const { entry_->second.open_for_writes.store(false, std::memory_order_release); }

 private:
  friend class Segment;
  BlockRef(Segment* segment, BlockEntry* entry) : segment_(segment), entry_(entry) {}
  void Reset();

  Segment* segment_ = nullptr;
  BlockEntry* entry_ = nullptr;
};

class Segment : public std::enable_shared_from_this<Segment> {
 public:
  // Maps `capacity` bytes (rounded up to whole pages) lazily. Null with a reason in `why` when
  // the mapping fails.
  static std::shared_ptr<Segment> Create(uint64_t capacity, zvo_media medium, int32_t service_id,
                                         std::string* why);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Places a block of `bytes`; an empty BlockRef when there is no free extent large enough.
  // `open_for_writes` marks a two-phase allocation that BatchCopy may write into.
  BlockRef Allocate(uint64_t bytes, bool open_for_writes);

  // The live block holding [address, address + length), pinned; empty when the range is not
  // wholly inside one live block (or the block is being released right now).
  BlockRef FindBlock(uint64_t address, uint64_t length);

  bool Contains(uint64_t address) const {
    return address >= base_address() && address - base_address() < capacity_;
  }
  uint8_t* base() const { return base_; }
  uint64_t base_address() const { return reinterpret_cast<uint64_t>(base_); }
  uint64_t capacity() const { return capacity_; }
  zvo_media medium() const { return medium_; }
  int32_t service_id() const { return service_id_; }
  // Bytes held by blocks (rounded to the allocator's granule); read without the lock.
  uint64_t used_bytes() const { return used_bytes_.load(std::memory_order_relaxed); }
  uint64_t largest_free_extent();
  size_t block_count();
  // Set when the segment's service leaves its store; no new object may keep a replica here.
  void Detach() { detached_.store(true, std::memory_order_seq_cst); }
  bool detached() const { return detached_.load(std::memory_order_seq_cst); }

 private:
  friend class BlockRef;
  Segment(uint8_t* base, uint64_t capacity, zvo_media medium, int32_t service_id);
  // Drops the block after its last reference went; the segment may be destroyed on return.
  void Release(BlockEntry* entry);

  uint8_t* const base_;
  const uint64_t capacity_;
  const zvo_media medium_;
  const int32_t service_id_;
  std::mutex mutex_;
  Allocator allocator_;                 // guarded by mutex_
  std::map<uint64_t, BlockNode> blocks_;  // guarded by mutex_; offset -> live block
  std::shared_ptr<Segment> self_;         // guarded by mutex_; set while blocks_ is not empty
  std::atomic<uint64_t> used_bytes_{0};  // written under mutex_
  std::atomic<bool> detached_{false};
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_SEGMENT_H
