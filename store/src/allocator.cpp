// allocator.cpp: best-fit placement with coalescing of free extents (see allocator.h).
#include "allocator.h"

#include <iterator>

namespace qor::zvo::engine {

Allocator::Allocator(uint64_t capacity)
    : capacity_(capacity & ~(kGranule - 1)), free_bytes_(capacity_) {
  if (capacity_ > 0) InsertFree(0, capacity_);
}

uint64_t Allocator::RoundedLength(uint64_t bytes) {
  if (bytes == 0) return kGranule;
  if (bytes > UINT64_MAX - (kGranule - 1)) return 0;
  return (bytes + kGranule - 1) & ~(kGranule - 1);
}

bool Allocator::Allocate(uint64_t bytes, uint64_t* offset) {
  const uint64_t length = RoundedLength(bytes);
  if (length == 0 || length > free_bytes_) return false;
  // Smallest extent that fits; among equal lengths the lowest offset, which keeps the heap
  // packed towards the start of the segment.
  auto fit = by_size_.lower_bound({length, 0});
  if (fit == by_size_.end()) return false;
  const uint64_t extent_length = fit->first;
  const uint64_t extent_offset = fit->second;
  EraseFree(by_offset_.find(extent_offset));
  if (extent_length > length) InsertFree(extent_offset + length, extent_length - length);
  free_bytes_ -= length;
  *offset = extent_offset;
  return true;
}

bool Allocator::AllocateAt(uint64_t offset, uint64_t bytes) {
  const uint64_t length = RoundedLength(bytes);
  if (length == 0 || offset % kGranule != 0 || offset > capacity_ || length > capacity_ - offset) {
    return false;
  }
  auto next = by_offset_.upper_bound(offset);
  if (next == by_offset_.begin()) return false;
  auto extent = std::prev(next);
  const uint64_t extent_offset = extent->first;
  const uint64_t extent_length = extent->second;
  if (offset + length > extent_offset + extent_length) return false;  // not wholly free
  EraseFree(extent);
  if (offset > extent_offset) InsertFree(extent_offset, offset - extent_offset);
  const uint64_t end = offset + length;
  if (extent_offset + extent_length > end) InsertFree(end, extent_offset + extent_length - end);
  free_bytes_ -= length;
  return true;
}

void Allocator::Free(uint64_t offset, uint64_t bytes) {
  uint64_t length = RoundedLength(bytes);
  free_bytes_ += length;
  auto next = by_offset_.lower_bound(offset);
  if (next != by_offset_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      length += prev->second;
      EraseFree(prev);
    }
  }
  if (next != by_offset_.end() && offset + length == next->first) {
    length += next->second;
    EraseFree(next);
  }
  InsertFree(offset, length);
}

uint64_t Allocator::largest_free_extent() const {
  return by_size_.empty() ? 0 : by_size_.rbegin()->first;
}

void Allocator::InsertFree(uint64_t offset, uint64_t length) {
  by_offset_.emplace(offset, length);
  by_size_.emplace(length, offset);
}

void Allocator::EraseFree(std::map<uint64_t, uint64_t>::iterator it) {
  by_size_.erase({it->second, it->first});
  by_offset_.erase(it);
}

}  // namespace qor::zvo::engine
