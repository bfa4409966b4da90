// extent.cpp: room set aside for one writer, and its sizing policy (see extent.h).
#include "extent.h"

#include <algorithm>

#include "allocator.h"
#include "segment.h"

namespace qor::zvo::engine {

uint64_t ExtentLength(uint64_t need, uint64_t batch, uint64_t free_bytes) {
  if (need == 0 || need > kExtentMaxBytes) return 0;
  const uint64_t ahead = std::max({need * kExtentObjectsAhead, batch, kExtentMinBytes});
  const uint64_t share = free_bytes / kExtentShareOfFree;
  const uint64_t length = std::max(need, std::min({ahead, kExtentMaxBytes, share}));
  return Allocator::RoundedLength(length);
}

Extent::Extent(std::shared_ptr<Segment> segment, uint64_t offset, uint64_t length)
    : segment_(std::move(segment)), offset_(offset), length_(length) {
  unclaimed_.emplace(offset, length);
}

Extent::~Extent() { segment_->ReturnExtent(this); }

uint64_t Extent::unclaimed_bytes() const {
  std::lock_guard<std::mutex> lock(segment_->mutex_);
  uint64_t bytes = 0;
  for (const auto& [offset, length] : unclaimed_) bytes += length;
  return bytes;
}

}  // namespace qor::zvo::engine
