// segment.h: a segment's block table: which ranges of one segment are placed, and in which
// order their objects were last used.
//
// The meta owns this half of a segment; the memory itself is a SegmentMemory (segment_memory.h),
// which the table keeps mapped for as long as any of its blocks lives. Blocks are placed by the
// Allocator and tracked by offset, each with the generation its global address carries, so an
// address can be traced back to its block and an address that outlived its block is told apart
// from the block now in its place.
//
// A BlockRef is a counted reference to a block: the block's memory stays valid, and stays out
// of the allocator's free lists, until the last reference goes. A segment with live blocks holds
// itself, so a segment taken away by Close stays mapped until every transfer using it ends.
//
// Eviction order: every block of a committed object is on one of two intrusive lists of its
// segment. `lru_` holds the candidates, most recently used first; a read moves its block to the
// front and eviction takes from the back, both O(1). A leased block moves to `held_` when the
// meta leases it (or eviction meets it leased), so no eviction walks it; the meta's lease expiry
// (lease_expiry.h) moves it back to the back of the LRU list when its lease ends or is dropped,
// and a read moves it to the front.
#ifndef ZVO_STORE_SEGMENT_H
#define ZVO_STORE_SEGMENT_H

#include <zvo/zelvo_store.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "allocator.h"
#include "segment_memory.h"

namespace qor::zvo::engine {

class Extent;
class Segment;
struct BlockStamp;
struct BlockNode;
using BlockEntry = std::map<uint64_t, BlockNode>::value_type;  // (offset, node)

// Which eviction list a block is on.
enum class EvictionList : uint8_t { kNone, kLru, kHeld };

// Book-keeping of one placed block; lives in its segment's block map, keyed by offset.
struct BlockNode {
  uint64_t length = 0;                       // bytes asked for (the object's size)
  uint32_t key_bytes = 0;                    // room kept after a stamped block's stamp for its key
  uint32_t generation = 0;                   // as in the block's global address
  std::atomic<uint32_t> refs{0};             // BlockRefs alive; 0 means the block is going away
  // kOpenForWrites while an unfinished two-phase allocation, plus the number of copies writing
  // into it now (see BlockRef::BeginWrite).
  std::atomic<uint32_t> write_state{0};
  // The eviction lists; all guarded by the segment's mutex_.
  EvictionList list = EvictionList::kNone;
  BlockEntry* prev = nullptr;  // towards the front (more recently used)
  BlockEntry* next = nullptr;  // towards the back
  uint64_t held_until_ms = 0;  // on held_: when the lease that put it there ends
  std::string key;             // the key of the object it belongs to, while listed
};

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
  uint32_t generation() const { return entry_->second.generation; }
  // The block's global address.
  uint64_t address() const;
  // The block's memory in this process.
  uint8_t* data() const;
  static constexpr uint32_t kOpenForWrites = 1u << 31;
  bool open_for_writes() const {
    return (entry_->second.write_state.load(std::memory_order_acquire) & kOpenForWrites) != 0;
  }
  // Counts a copy writing into the block; false (and not counted) once the block is sealed.
  // Every true answer is paired with one EndWrite when the copy is done.
  bool BeginWrite() const;
  void EndWrite() const {
    entry_->second.write_state.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Seals a two-phase block before its object is committed: no copy may begin writing into it
  // any more, and the copies that began are waited for, so the object never changes later.
  void Seal() const;
  // BlockRefs alive for this block, this one included (a hint: it changes under the caller).
  uint32_t references() const { return entry_->second.refs.load(std::memory_order_relaxed); }

 private:
  friend class Segment;
  BlockRef(Segment* segment, BlockEntry* entry) : segment_(segment), entry_(entry) {}
  void Reset();

  Segment* segment_ = nullptr;
  BlockEntry* entry_ = nullptr;
};

class Segment : public std::enable_shared_from_this<Segment> {
 public:
  // A block table over `memory`, for the tier `medium` of service `service_id`.
  static std::shared_ptr<Segment> Create(std::shared_ptr<SegmentMemory> memory, zvo_media medium,
                                         int32_t service_id);
  // Maps new memory of `capacity` bytes and makes its table; null with a reason in `why`.
  static std::shared_ptr<Segment> Create(uint64_t capacity, zvo_media medium, int32_t service_id,
                                         std::string* why);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Places a block of `bytes` under a new generation; an empty BlockRef when there is no free
  // extent large enough. `open_for_writes` marks a two-phase allocation that copies may write.
  // A stamped segment also keeps room for a key of `key_bytes` (see block_stamp.h).
  BlockRef Allocate(uint64_t bytes, bool open_for_writes, uint32_t key_bytes = 0);
  // Takes the block of `bytes` (and key room of `key_bytes`) at `offset` back into the table,
  // as found in memory that outlived an earlier table; empty unless that room is free.
  BlockRef Adopt(uint64_t offset, uint64_t bytes, uint32_t key_bytes);

  // -- extents (extent.h)
  // Sets aside `bytes` (rounded up to the granule) for one writer; null when no free range is
  // that large, or when the segment is not stamped (an extent's ranges become blocks that
  // readers in other processes must be able to tell apart).
  std::shared_ptr<Extent> ReserveExtent(uint64_t bytes);
  // Claims the range at `offset` of `extent` that a block of `bytes` with key room for
  // `key_bytes` occupies (PlacedBytes) and makes it a block, as Adopt does; empty, with nothing
  // claimed, unless the extent is this segment's and the range is aligned to the granule, lies
  // inside the extent and is wholly unclaimed.
  BlockRef BlockInExtent(Extent& extent, uint64_t offset, uint64_t bytes, uint32_t key_bytes);
  // Asks every extent of the segment back (Extent::asked_back); answers how many there are.
  size_t AskBackExtents();
  // Bytes of the segment's extents not claimed yet, and how many extents there are (for tests
  // and figures).
  uint64_t unclaimed_extent_bytes();
  size_t extent_count();

  // The live block holding [address, address + length) of a global address of this segment,
  // pinned; empty when the range is not wholly inside one live block of the address's
  // generation (or the block is being released right now).
  BlockRef FindBlock(uint64_t address, uint64_t length);

  // -- stamps (shared segments only; see block_stamp.h)
  // True when the segment's blocks carry a stamp after their bytes.
  bool stamped() const { return stamped_; }
  // Marks the block as holding the object `stamp` under `key` (written after the stamp when the
  // block has room for it); cleared when the object leaves the index or the block is released.
  void Stamp(const BlockRef& block, uint64_t stamp, const std::string& key);
  // True when a reader that did not ask the meta used the block since the last call; clears the
  // mark.
  bool TakeAccessed(const BlockRef& block);

  // -- eviction order (a committed object's blocks)
  // Puts the block at the front of the LRU list, as a replica of `key`.
  void Publish(const BlockRef& block, const std::string& key);
  // Takes the block off whichever list it is on (its object left the index); a stamped block
  // loses its stamp.
  void Unpublish(const BlockRef& block);
  // A read: to the front of the LRU list (also from held_). Unlisted blocks stay unlisted.
  void Touch(const BlockRef& block);
  // True when the block is the one published last in this segment (the newest object here).
  bool IsNewest(const BlockRef& block);
  // Eviction met the block leased until `until_ms`: it waits on held_ until then.
  void Hold(const BlockRef& block, uint64_t until_ms);
  // The block's lease was dropped: from held_ to the back of the LRU list (a lease that ends is
  // no use of the object). A block on the LRU list keeps its place.
  void Unhold(const BlockRef& block);
  // Hold (until `until_ms`) or Unhold for `count` blocks of this segment, under one take of the
  // segment's mutex per kListBatch blocks, with the list nodes fetched ahead: a lease call on
  // many keys is bound by the cache misses of its list updates, which overlap here.
  static constexpr size_t kListBatch = 256;
  void HoldMany(const BlockRef* const* blocks, size_t count, uint64_t until_ms);
  void UnholdMany(const BlockRef* const* blocks, size_t count);
  // The least recently used block and its key, pinned; empty when the LRU list is empty. The
  // block stays where it is: the caller evicts it, holds it, touches it or unpublishes it.
  BlockRef LeastRecentlyUsed(std::string* key);
  // Blocks on the LRU list and on held_ (for tests and figures).
  size_t lru_length();
  size_t held_length();

  uint32_t id() const { return memory_->id(); }
  uint8_t* base() const { return memory_->base(); }
  uint64_t capacity() const { return capacity_; }
  zvo_media medium() const { return medium_; }
  int32_t service_id() const { return service_id_; }
  // Bytes held by blocks (rounded to the allocator's granule); read without the lock.
  uint64_t used_bytes() const { return used_bytes_.load(std::memory_order_relaxed); }
  size_t block_count();
  // Set when the segment's service leaves its store; no new object may keep a replica here.
  void Detach() { detached_.store(true, std::memory_order_seq_cst); }
  bool detached() const { return detached_.load(std::memory_order_seq_cst); }

  // One eviction at a time per segment: the meta holds this while it evicts here.
  std::mutex& eviction_mutex() { return eviction_mutex_; }

 private:
  // Where `trailer` (a stamp in this segment's memory) lies, from the segment's start.
  uint64_t Offset(const BlockStamp* trailer) const {
    return static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(trailer) - base());
  }
  friend class BlockRef;
  friend class Extent;
  Segment(std::shared_ptr<SegmentMemory> memory, zvo_media medium, int32_t service_id);
  // Drops the block after its last reference went; the segment may be destroyed on return.
  void Release(BlockEntry* entry);
  // The list operations; require mutex_ held.
  void HoldLocked(BlockEntry* entry, uint64_t until_ms);
  void UnholdLocked(BlockEntry* entry);
  // Runs op(entry) for every block, kListBatch at a time under mutex_, fetching the nodes (and
  // their neighbours on the lists) a few blocks ahead.
  template <typename Op>
  void ForBlocksListed(const BlockRef* const* blocks, size_t count, Op&& op);
  void Unlink(BlockEntry* entry);
  void LinkFront(BlockEntry* entry, EvictionList list);
  void LinkBack(BlockEntry* entry);

  // Bytes the allocator places for a block of `bytes` (the stamp and key room included).
  uint64_t PlacedBytes(uint64_t bytes, uint32_t key_bytes) const;
  // Gives the unclaimed ranges of a dying extent back to the allocator.
  void ReturnExtent(Extent* extent);
  // Adds a placed block at `offset` to the table; requires mutex_ held.
  BlockRef AddBlock(uint64_t offset, uint64_t bytes, uint32_t key_bytes, bool open_for_writes);

  const std::shared_ptr<SegmentMemory> memory_;
  const bool stamped_;
  const uint64_t capacity_;
  const zvo_media medium_;
  const int32_t service_id_;
  std::mutex mutex_;
  Allocator allocator_;                   // guarded by mutex_
  uint32_t next_generation_;              // guarded by mutex_
  std::map<uint64_t, BlockNode> blocks_;  // guarded by mutex_; offset -> live block
  std::shared_ptr<Segment> self_;         // guarded by mutex_; set while blocks_ is not empty
  BlockEntry* lru_front_ = nullptr;       // guarded by mutex_
  BlockEntry* lru_back_ = nullptr;        // guarded by mutex_
  BlockEntry* held_front_ = nullptr;      // guarded by mutex_; held_ has no order
  BlockEntry* newest_ = nullptr;          // guarded by mutex_; published last, while listed
  std::set<Extent*> extents_;             // guarded by mutex_; extents alive
  size_t lru_length_ = 0;                 // guarded by mutex_
  size_t held_length_ = 0;                // guarded by mutex_
  std::atomic<uint64_t> used_bytes_{0};     // written under mutex_
  std::atomic<bool> detached_{false};
  std::mutex eviction_mutex_;  // guards no data; see eviction_mutex()
};

// Blocks of any segments gathered for Segment::HoldMany or UnholdMany, so that a lease call
// takes each segment's mutex once per batch instead of once per block. It keeps pointers only:
// the caller keeps the blocks alive (their objects pinned in the index) until it holds them.
class ListBatch {
 public:
  void Add(const BlockRef& block);
  // HoldMany (until `until_ms`) or UnholdMany for every segment's blocks; the batch is empty
  // afterwards.
  void Hold(uint64_t until_ms);
  void Unhold();

 private:
  // Few segments take part in one batch (a store's tiers): a list looked through beats a map.
  std::vector<std::pair<Segment*, std::vector<const BlockRef*>>> by_segment_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_SEGMENT_H
