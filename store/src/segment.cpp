// segment.cpp: block tables, counted blocks and eviction order (see segment.h).
#include "segment.h"

#include <algorithm>

#include <cstring>
#include <iterator>
#include <thread>

#include "block_stamp.h"
#include "extent.h"
#include "global_address.h"

namespace qor::zvo::engine {
namespace {

// A segment's generations start where the process's last new segment's left off, so a segment
// that gets an id back from an earlier one does not repeat that one's generations from the start.
std::atomic<uint32_t> first_generation{0};

}  // namespace

// ---- BlockRef ------------------------------------------------------------------------------

BlockRef::BlockRef(const BlockRef& other) : segment_(other.segment_), entry_(other.entry_) {
  if (entry_ != nullptr) entry_->second.refs.fetch_add(1, std::memory_order_relaxed);
}

BlockRef::BlockRef(BlockRef&& other) noexcept : segment_(other.segment_), entry_(other.entry_) {
  other.segment_ = nullptr;
  other.entry_ = nullptr;
}

BlockRef& BlockRef::operator=(BlockRef other) noexcept {
  std::swap(segment_, other.segment_);
  std::swap(entry_, other.entry_);
  return *this;
}

BlockRef::~BlockRef() { Reset(); }

void BlockRef::Reset() {
  if (entry_ != nullptr && entry_->second.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    segment_->Release(entry_);
  }
  entry_ = nullptr;
  segment_ = nullptr;
}

uint64_t BlockRef::address() const {
  return PackAddress(segment_->id(), entry_->second.generation, entry_->first);
}

uint8_t* BlockRef::data() const { return segment_->base() + entry_->first; }

bool BlockRef::BeginWrite() const {
  std::atomic<uint32_t>& state = entry_->second.write_state;
  uint32_t current = state.load(std::memory_order_acquire);
  do {
    if ((current & kOpenForWrites) == 0) return false;
  } while (!state.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
  return true;
}

void BlockRef::Seal() const {
  std::atomic<uint32_t>& state = entry_->second.write_state;
  state.fetch_and(~kOpenForWrites, std::memory_order_acq_rel);
  // A copy that began before the seal is one memcpy from its end.
  while ((state.load(std::memory_order_acquire) & ~kOpenForWrites) != 0) {
    std::this_thread::yield();
  }
}

// ---- Segment -------------------------------------------------------------------------------

std::shared_ptr<Segment> Segment::Create(std::shared_ptr<SegmentMemory> memory,
                                         zvo_media medium, int32_t service_id) {
  return std::shared_ptr<Segment>(new Segment(std::move(memory), medium, service_id));
}

std::shared_ptr<Segment> Segment::Create(uint64_t capacity, zvo_media medium,
                                         int32_t service_id, std::string* why) {
  std::shared_ptr<SegmentMemory> memory = SegmentMemory::Map(capacity, why);
  if (!memory) return nullptr;
  return Create(std::move(memory), medium, service_id);
}

Segment::Segment(std::shared_ptr<SegmentMemory> memory, zvo_media medium, int32_t service_id)
    : memory_(std::move(memory)),
      stamped_(memory_->stamped()),
      capacity_(memory_->capacity()),
      medium_(medium),
      service_id_(service_id),
      allocator_(capacity_),
      next_generation_(first_generation.fetch_add(977, std::memory_order_relaxed)) {}

Segment::~Segment() = default;

uint64_t Segment::PlacedBytes(uint64_t bytes, uint32_t key_bytes) const {
  return stamped_ ? StampedLength(bytes, key_bytes) : bytes;
}

void Segment::Stamp(const BlockRef& block, uint64_t stamp, const std::string& key) {
  if (!stamped_) return;
  BlockStamp* trailer = StampOf(block.data(), block.length());
  const bool keyed = !key.empty() && key.size() <= block.entry_->second.key_bytes;
  const uint32_t key_length = keyed ? static_cast<uint32_t>(key.size()) : 0;
  if (keyed) std::memcpy(reinterpret_cast<uint8_t*>(trailer + 1), key.data(), key.size());
  const uint64_t offset = static_cast<uint64_t>(reinterpret_cast<uint8_t*>(trailer) - base());
  trailer->size = block.length();
  trailer->key_length = key_length;
  trailer->reserved = 0;
  trailer->checksum = StampChecksum(offset, stamp, block.length(), key.data(), key_length);
  trailer->magic = kStampMagic;
  trailer->accessed.store(0, std::memory_order_relaxed);
  // A mirror gets the fields and the key before the stamp that makes them count.
  memory_->Written(offset + sizeof trailer->stamp, sizeof *trailer - sizeof trailer->stamp +
                                                     (keyed ? key.size() : 0));
  trailer->stamp.store(stamp, std::memory_order_release);
  memory_->Written(offset, sizeof trailer->stamp, /*commits=*/true);
}

bool Segment::TakeAccessed(const BlockRef& block) {
  if (!stamped_) return false;
  std::atomic<uint32_t>& accessed = StampOf(block.data(), block.length())->accessed;
  return accessed.load(std::memory_order_relaxed) != 0 &&
         accessed.exchange(0, std::memory_order_relaxed) != 0;
}

BlockRef Segment::Allocate(uint64_t bytes, bool open_for_writes, uint32_t key_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t offset = 0;
  const uint64_t placed = PlacedBytes(bytes, key_bytes);
  if ((stamped_ && placed == 0) || !allocator_.Allocate(placed, &offset)) return BlockRef();
  return AddBlock(offset, bytes, key_bytes, open_for_writes);
}

BlockRef Segment::Adopt(uint64_t offset, uint64_t bytes, uint32_t key_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t placed = PlacedBytes(bytes, key_bytes);
  if ((stamped_ && placed == 0) || !allocator_.AllocateAt(offset, placed)) return BlockRef();
  return AddBlock(offset, bytes, key_bytes, false);
}

std::shared_ptr<Extent> Segment::ReserveExtent(uint64_t bytes) {
  if (!stamped_) return nullptr;
  const uint64_t length = Allocator::RoundedLength(bytes);
  uint64_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length == 0 || !allocator_.Allocate(length, &offset)) return nullptr;
    used_bytes_.store(allocator_.used_bytes(), std::memory_order_relaxed);
  }
  // Made outside the lock (its constructor takes none), listed under it.
  std::shared_ptr<Extent> extent(new Extent(shared_from_this(), offset, length));
  std::lock_guard<std::mutex> lock(mutex_);
  extents_.insert(extent.get());
  return extent;
}

BlockRef Segment::BlockInExtent(Extent& extent, uint64_t offset, uint64_t bytes,
                                uint32_t key_bytes) {
  if (extent.segment_.get() != this) return BlockRef();
  const uint64_t placed = PlacedBytes(bytes, key_bytes);
  if (placed == 0 || offset % Allocator::kGranule != 0) return BlockRef();
  std::lock_guard<std::mutex> lock(mutex_);
  // The one unclaimed range that could hold it: the last that starts at or before `offset`.
  auto after = extent.unclaimed_.upper_bound(offset);
  if (after == extent.unclaimed_.begin()) return BlockRef();
  const auto range = std::prev(after);
  const uint64_t start = range->first;
  const uint64_t length = range->second;
  if (offset - start >= length || placed > length - (offset - start)) return BlockRef();
  extent.unclaimed_.erase(range);
  if (offset > start) extent.unclaimed_.emplace(start, offset - start);
  const uint64_t end = offset + placed;
  if (start + length > end) extent.unclaimed_.emplace(end, start + length - end);
  // The allocator counts the range as used already: the block takes it over, and gives it back
  // when it is released.
  return AddBlock(offset, bytes, key_bytes, false);
}

size_t Segment::AskBackExtents() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Extent* extent : extents_) extent->asked_back_.store(true, std::memory_order_release);
  return extents_.size();
}

uint64_t Segment::unclaimed_extent_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t bytes = 0;
  for (const Extent* extent : extents_) {
    for (const auto& [offset, length] : extent->unclaimed_) bytes += length;
  }
  return bytes;
}

size_t Segment::extent_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return extents_.size();
}

void Segment::ReturnExtent(Extent* extent) {
  std::lock_guard<std::mutex> lock(mutex_);
  extents_.erase(extent);
  // Its unclaimed bytes were never published: they hold no stamp to clear.
  for (const auto& [offset, length] : extent->unclaimed_) allocator_.Free(offset, length);
  extent->unclaimed_.clear();
  used_bytes_.store(allocator_.used_bytes(), std::memory_order_relaxed);
}

BlockRef Segment::AddBlock(uint64_t offset, uint64_t bytes, uint32_t key_bytes,
                           bool open_for_writes) {
  if (blocks_.empty()) self_ = shared_from_this();
  BlockEntry& entry = *blocks_.try_emplace(offset).first;
  BlockNode& node = entry.second;
  node.length = bytes;
  node.key_bytes = stamped_ ? key_bytes : 0;
  node.generation = next_generation_++ & kGenerationMask;
  node.refs.store(1, std::memory_order_relaxed);
  node.write_state.store(open_for_writes ? BlockRef::kOpenForWrites : 0,
                        std::memory_order_relaxed);
  used_bytes_.store(allocator_.used_bytes(), std::memory_order_relaxed);
  return BlockRef(this, &entry);
}

BlockRef Segment::FindBlock(uint64_t address, uint64_t length) {
  const GlobalAddress at = UnpackAddress(address);
  if (at.segment != id() || at.offset >= capacity_) return BlockRef();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.upper_bound(at.offset);
  if (it == blocks_.begin()) return BlockRef();
  BlockEntry& entry = *std::prev(it);
  BlockNode& node = entry.second;
  if (node.generation != at.generation) return BlockRef();
  // The range must end inside the bytes the block was asked for, not in its rounding.
  const uint64_t into = at.offset - entry.first;
  if (into > node.length || length > node.length - into) return BlockRef();
  uint32_t refs = node.refs.load(std::memory_order_relaxed);
  do {
    if (refs == 0) return BlockRef();  // its last holder is releasing it
  } while (!node.refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel));
  return BlockRef(this, &entry);
}

void Segment::Release(BlockEntry* entry) {
  std::shared_ptr<Segment> last_hold;  // outlives the lock: dropping it may destroy *this
  std::lock_guard<std::mutex> lock(mutex_);
  Unlink(entry);
  if (entry == newest_) newest_ = nullptr;
  const uint64_t offset = entry->first;
  // A detached segment's room is never placed again, and its owner may come back with it: its
  // stamps stay, so that what it holds is found again then.
  if (stamped_ && !detached()) {
    // Before the room can be placed again: readers that copy without a hold see it go.
    BlockStamp* trailer = StampOf(base() + offset, entry->second.length);
    trailer->stamp.store(0, std::memory_order_release);
    memory_->Written(Offset(trailer), sizeof trailer->stamp, /*commits=*/true);
  }
  allocator_.Free(offset, PlacedBytes(entry->second.length, entry->second.key_bytes));
  blocks_.erase(offset);
  used_bytes_.store(allocator_.used_bytes(), std::memory_order_relaxed);
  if (blocks_.empty()) last_hold = std::move(self_);
}

size_t Segment::block_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.size();
}

// ---- eviction order --------------------------------------------------------------------------

void Segment::Unlink(BlockEntry* entry) {
  BlockNode& node = entry->second;
  if (node.list == EvictionList::kNone) return;
  BlockEntry*& front = node.list == EvictionList::kLru ? lru_front_ : held_front_;
  if (node.prev != nullptr) {
    node.prev->second.next = node.next;
  } else {
    front = node.next;
  }
  if (node.next != nullptr) {
    node.next->second.prev = node.prev;
  } else if (node.list == EvictionList::kLru) {
    lru_back_ = node.prev;
  }
  (node.list == EvictionList::kLru ? lru_length_ : held_length_)--;
  node.prev = node.next = nullptr;
  node.list = EvictionList::kNone;
}

void Segment::LinkFront(BlockEntry* entry, EvictionList list) {
  BlockNode& node = entry->second;
  BlockEntry*& front = list == EvictionList::kLru ? lru_front_ : held_front_;
  node.list = list;
  node.prev = nullptr;
  node.next = front;
  if (front != nullptr) front->second.prev = entry;
  front = entry;
  if (list == EvictionList::kLru) {
    if (lru_back_ == nullptr) lru_back_ = entry;
    ++lru_length_;
  } else {
    ++held_length_;
  }
}

void Segment::LinkBack(BlockEntry* entry) {
  BlockNode& node = entry->second;
  node.list = EvictionList::kLru;
  node.next = nullptr;
  node.prev = lru_back_;
  if (lru_back_ != nullptr) lru_back_->second.next = entry;
  lru_back_ = entry;
  if (lru_front_ == nullptr) lru_front_ = entry;
  ++lru_length_;
}

void Segment::Publish(const BlockRef& block, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unlink(block.entry_);
  block.entry_->second.key = key;
  LinkFront(block.entry_, EvictionList::kLru);
  newest_ = block.entry_;
}

bool Segment::IsNewest(const BlockRef& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  return newest_ == block.entry_;
}

void Segment::Unpublish(const BlockRef& block) {
  // A detached segment keeps its stamps (see Release): nothing is placed there again.
  if (stamped_ && !detached()) {
    // The object left the index: readers that did not ask the meta must not find it any more,
    // even while something still holds the block.
    BlockStamp* trailer = StampOf(block.data(), block.length());
    trailer->stamp.store(0, std::memory_order_release);
    memory_->Written(Offset(trailer), sizeof trailer->stamp, /*commits=*/true);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Unlink(block.entry_);
  if (block.entry_ == newest_) newest_ = nullptr;
  block.entry_->second.key.clear();
}

void Segment::Touch(const BlockRef& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (block.entry_->second.list == EvictionList::kNone || lru_front_ == block.entry_) return;
  Unlink(block.entry_);
  LinkFront(block.entry_, EvictionList::kLru);
}

void Segment::HoldLocked(BlockEntry* entry, uint64_t until_ms) {
  if (entry->second.list == EvictionList::kNone) return;
  Unlink(entry);
  entry->second.held_until_ms = until_ms;
  LinkFront(entry, EvictionList::kHeld);
}

void Segment::UnholdLocked(BlockEntry* entry) {
  if (entry->second.list != EvictionList::kHeld) return;
  Unlink(entry);
  LinkBack(entry);
}

void Segment::Hold(const BlockRef& block, uint64_t until_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  HoldLocked(block.entry_, until_ms);
}

void Segment::Unhold(const BlockRef& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  UnholdLocked(block.entry_);
}

template <typename Op>
void Segment::ForBlocksListed(const BlockRef* const* blocks, size_t count, Op&& op) {
  // A node is fetched kAhead blocks before its turn, and its neighbours (read from the node, so
  // fetched only once it has arrived) half as far ahead. Neighbours may change meanwhile: the
  // fetches are hints only.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < std::min(count, kAhead); ++i) __builtin_prefetch(blocks[i]->entry_, 1);
  for (size_t start = 0; start < count; start += kListBatch) {
    const size_t end = std::min(count, start + kListBatch);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = start; i < end; ++i) {
      if (i + kAhead < count) __builtin_prefetch(blocks[i + kAhead]->entry_, 1);
      if (i + kAhead / 2 < count) {
        const BlockNode& soon = blocks[i + kAhead / 2]->entry_->second;
        if (soon.prev != nullptr) __builtin_prefetch(soon.prev, 1);
        if (soon.next != nullptr) __builtin_prefetch(soon.next, 1);
      }
      op(blocks[i]->entry_);
    }
  }
}

void Segment::HoldMany(const BlockRef* const* blocks, size_t count, uint64_t until_ms) {
  ForBlocksListed(blocks, count, [&](BlockEntry* entry) { HoldLocked(entry, until_ms); });
}

void Segment::UnholdMany(const BlockRef* const* blocks, size_t count) {
  ForBlocksListed(blocks, count, [&](BlockEntry* entry) { UnholdLocked(entry); });
}

void ListBatch::Add(const BlockRef& block) {
  for (auto& [segment, blocks] : by_segment_) {
    if (segment == block.segment()) {
      blocks.push_back(&block);
      return;
    }
  }
  by_segment_.push_back({block.segment(), {&block}});
}

void ListBatch::Hold(uint64_t until_ms) {
  for (auto& [segment, blocks] : by_segment_) {
    segment->HoldMany(blocks.data(), blocks.size(), until_ms);
    blocks.clear();
  }
}

void ListBatch::Unhold() {
  for (auto& [segment, blocks] : by_segment_) {
    segment->UnholdMany(blocks.data(), blocks.size());
    blocks.clear();
  }
}

BlockRef Segment::LeastRecentlyUsed(std::string* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BlockEntry* entry = lru_back_; entry != nullptr; entry = entry->second.prev) {
    BlockNode& node = entry->second;
    uint32_t refs = node.refs.load(std::memory_order_relaxed);
    bool pinned = false;
    while (refs != 0 && !(pinned = node.refs.compare_exchange_weak(
                              refs, refs + 1, std::memory_order_acq_rel))) {
    }
    if (!pinned) continue;  // being released; Release unlinks it
    *key = node.key;
    return BlockRef(this, entry);
  }
  return BlockRef();
}

size_t Segment::lru_length() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lru_length_;
}

size_t Segment::held_length() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_length_;
}

}  // namespace qor::zvo::engine
