// registered_regions.h: the caller memory one handle may name in direct transfers.
//
// A direct transfer names caller memory by raw address. The store copies only into or out of
// ranges that lie wholly inside one region the caller registered, so a wrong address becomes
// ZVO_EFAULT instead of a crash. Regions may overlap; lookups are O(log n) plus a short walk over
// earlier regions that could still cover the range.
#ifndef ZVO_STORE_REGISTERED_REGIONS_H
#define ZVO_STORE_REGISTERED_REGIONS_H

#include <cstdint>
#include <shared_mutex>
#include <vector>

namespace qor::zvo::engine {

class RegisteredRegions {
 public:
  // ZVO_EINVAL for a null start, a size of 0 or a range past the end of the address space;
  // ZVO_EEXIST when the same pair is registered already.
  int32_t Add(uint64_t start, uint64_t size);
  // ZVO_ENOENT when no region was registered with exactly this pair.
  int32_t Remove(uint64_t start, uint64_t size);
  // True when [start, start + size) lies inside one region (overflow-safe; a size of 0 needs
  // start inside or at the end of a region).
  bool Covers(uint64_t start, uint64_t size) const;
  void Clear();

 private:
  struct Region {
    uint64_t start;
    uint64_t end;      // one past the last byte
    uint64_t max_end;  // largest end among this region and all before it (by start)
  };
  void RebuildMaxEnds();  // requires mutex_ held exclusively

  mutable std::shared_mutex mutex_;
  std::vector<Region> regions_;  // guarded by mutex_; sorted by (start, end)
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_REGISTERED_REGIONS_H
