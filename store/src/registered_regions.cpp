// registered_regions.cpp: containment checks for caller memory (see registered_regions.h).
#include "registered_regions.h"

#include <zvo/zelvo_store.h>

#include <iterator>
#include <mutex>

namespace qor::zvo::engine {

int32_t RegisteredRegions::Add(uint64_t start, uint64_t size, bool writable) {
  if (start == 0 || size == 0 || size > UINT64_MAX - start) return ZVO_EINVAL;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (!registered_.emplace(std::make_pair(start, start + size), writable).second) {
    return ZVO_EEXIST;
  }
  RebuildUnions();
  return ZVO_OK;
}

int32_t RegisteredRegions::Remove(uint64_t start, uint64_t size) {
  if (size > UINT64_MAX - start) return ZVO_ENOENT;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (registered_.erase({start, start + size}) == 0) return ZVO_ENOENT;
  RebuildUnions();
  return ZVO_OK;
}

bool RegisteredRegions::Covers(uint64_t start, uint64_t size, bool for_writing) const {
  if (size > UINT64_MAX - start) return false;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return UnionCovers(for_writing ? writable_union_ : union_, start, size);
}

bool RegisteredRegions::UnionCovers(const Union& runs, uint64_t start, uint64_t size) {
  auto after = runs.upper_bound(start);
  if (after == runs.begin()) return false;
  const auto& [region_start, region_end] = *std::prev(after);
  return start >= region_start && start + size <= region_end;
}

void RegisteredRegions::Clear() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  registered_.clear();
  union_.clear();
  writable_union_.clear();
}

void RegisteredRegions::RebuildUnions() {
  union_.clear();
  writable_union_.clear();
  // Sorted by start: each region either extends the last run of a union or starts a new one.
  auto extend = [](Union& runs, uint64_t start, uint64_t end) {
    auto last = runs.empty() ? runs.end() : std::prev(runs.end());
    if (last != runs.end() && start <= last->second) {
      if (end > last->second) last->second = end;
    } else {
      runs.emplace_hint(runs.end(), start, end);
    }
  };
  for (const auto& [range, writable] : registered_) {
    extend(union_, range.first, range.second);
    if (writable) extend(writable_union_, range.first, range.second);
  }
}

}  // namespace qor::zvo::engine
