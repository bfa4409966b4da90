// segment.cpp: lazily reserved tier memory and its counted blocks (see segment.h).
#include "segment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace qor::zvo::engine {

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

uint8_t* BlockRef::data() const { return segment_->base() + entry_->first; }

// ---- Segment -------------------------------------------------------------------------------

std::shared_ptr<Segment> Segment::Create(uint64_t capacity, zvo_media medium,
                                         int32_t service_id, std::string* why) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (capacity == 0 || capacity > UINT64_MAX - page) {
    *why = "segment size " + std::to_string(capacity) + " is not usable";
    return nullptr;
  }
  const uint64_t length = (capacity + page - 1) / page * page;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    *why = "cannot reserve " + std::to_string(length) + " bytes: " + std::strerror(errno);
    return nullptr;
  }
#ifdef MADV_HUGEPAGE
  // Large pages halve the page-fault cost of first writes into big blocks; advisory only.
  madvise(base, length, MADV_HUGEPAGE);
#endif
  return std::shared_ptr<Segment>(
      new Segment(static_cast<uint8_t*>(base), length, medium, service_id));
}

Segment::Segment(uint8_t* base, uint64_t capacity, zvo_media medium, int32_t service_id)
    : base_(base),
      capacity_(capacity),
      medium_(medium),
      service_id_(service_id),
      allocator_(capacity) {}

Segment::~Segment() { munmap(base_, capacity_); }

BlockRef Segment::Allocate(uint64_t bytes, bool open_for_writes) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t offset = 0;
  if (!allocator_.Allocate(bytes, &offset)) return BlockRef();
  if (blocks_.empty()) self_ = shared_from_this();
  BlockEntry& entry = *blocks_.try_emplace(offset).first;
  entry.second.length = bytes;
  entry.second.refs.store(1, std::memory_order_relaxed);
  entry.second.open_for_writes.store(open_for_writes, std::memory_order_relaxed);
  used_bytes_.store(allocator_.used_bytes(), std::memory_order_relaxed);
  return BlockRef(this, &entry);
}

BlockRef Segment::FindBlock(uint64_t address, uint64_t length) {
  if (!Contains(address)) return BlockRef();
  const uint64_t offset = address - base_address();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.upper_bound(offset);
  if (it == blocks_.begin()) return BlockRef();
  BlockEntry& entry = *std::prev(it);
  BlockNode& node = entry.second;
  // The range must end inside the bytes the block was asked for, not in its rounding.
  const uint64_t into = offset - entry.first;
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
  const uint64_t offset = entry->first;
  allocator_.Free(offset, entry->second.length);
  blocks_.erase(offset);
  used_bytes_.store(allocator_.used_bytes(), std::memory_order_relaxed);
  if (blocks_.empty()) last_hold = std::move(self_);
}

uint64_t Segment::largest_free_extent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocator_.largest_free_extent();
}

size_t Segment::block_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.size();
}

}  // namespace qor::zvo::engine
