// registered_regions.cpp: containment checks for caller memory (see registered_regions.h).
#include "registered_regions.h"

#include <zvo/zelvo_store.h>

#include <algorithm>
#include <mutex>

namespace qor::zvo::engine {

int32_t RegisteredRegions::Add(uint64_t start, uint64_t size) {
  if (start == 0 || size == 0 || size > UINT64_MAX - start) return ZVO_EINVAL;
  const uint64_t end = start + size;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto at = std::lower_bound(regions_.begin(), regions_.end(), std::make_pair(start, end),
                             [](const Region& r, const std::pair<uint64_t, uint64_t>& v) {
                               return std::make_pair(r.start, r.end) < v;
                             });
  if (at != regions_.end() && at->start == start && at->end == end) return ZVO_EEXIST;
  regions_.insert(at, Region{start, end, end});
  RebuildMaxEnds();
  return ZVO_OK;
}

int32_t RegisteredRegions::Remove(uint64_t start, uint64_t size) {
  if (size > UINT64_MAX - start) return ZVO_ENOENT;
  const uint64_t end = start + size;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = std::find_if(regions_.begin(), regions_.end(),
                         [&](const Region& r) { return r.start == start && r.end == end; });
  if (it == regions_.end()) return ZVO_ENOENT;
  regions_.erase(it);
  RebuildMaxEnds();
  return ZVO_OK;
}

bool RegisteredRegions::Covers(uint64_t start, uint64_t size) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  // Regions starting after `start` cannot cover it; walk back from the last one that starts at
  // or before it, and stop once no earlier region reaches far enough.
  auto it = std::upper_bound(regions_.begin(), regions_.end(), start,
                             [](uint64_t v, const Region& r) { return v < r.start; });
  while (it != regions_.begin()) {
    --it;
    if (it->max_end < start || it->max_end - start < size) return false;
    if (it->end >= start && it->end - start >= size) return true;
  }
  return false;
}

void RegisteredRegions::Clear() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  regions_.clear();
}

void RegisteredRegions::RebuildMaxEnds() {
  uint64_t max_end = 0;
  for (Region& region : regions_) {
    max_end = std::max(max_end, region.end);
    region.max_end = max_end;
  }
}

}  // namespace qor::zvo::engine
