// registered_regions.cpp: containment checks for caller memory (see registered_regions.h).
#include "registered_regions.h"

#include <zvo/zelvo_store.h>

#include <iterator>
#include <mutex>

namespace qor::zvo::engine {

int32_t RegisteredRegions::Add(uint64_t start, uint64_t size) {
  if (start == 0 || size == 0 || size > UINT64_MAX - start) return ZVO_EINVAL;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (!registered_.emplace(start, start + size).second) return ZVO_EEXIST;
  RebuildUnion();
  return ZVO_OK;
}

int32_t RegisteredRegions::Remove(uint64_t start, uint64_t size) {
  if (size > UINT64_MAX - start) return ZVO_ENOENT;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (registered_.erase({start, start + size}) == 0) return ZVO_ENOENT;
  RebuildUnion();
  return ZVO_OK;
}

bool RegisteredRegions::Covers(uint64_t start, uint64_t size) const {
  if (size > UINT64_MAX - start) return false;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto after = union_.upper_bound(start);
  if (after == union_.begin()) return false;
  const auto& [region_start, region_end] = *std::prev(after);
  return start >= region_start && start + size <= region_end;
}

void RegisteredRegions::Clear() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  registered_.clear();
  union_.clear();
}

void RegisteredRegions::RebuildUnion() {
  union_.clear();
  // Sorted by start: each region either extends the last run of the union or starts a new one.
  auto run = union_.end();
  for (const auto& [start, end] : registered_) {
    if (run != union_.end() && start <= run->second) {
      if (end > run->second) run->second = end;
    } else {
      run = union_.emplace_hint(union_.end(), start, end);
    }
  }
}

}  // namespace qor::zvo::engine
