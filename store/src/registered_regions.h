// registered_regions.h: the caller memory one handle may name in direct transfers.
//
// A direct transfer names caller memory by raw address. The store copies only into or out of
// ranges that registered regions cover, so a wrong address becomes ZVO_EFAULT instead of a
// crash. A range may span several registrations when they overlap or touch: what counts is the
// union. Lookups are O(log n) in the number of registrations; registering and unregistering
// rebuild the union, O(n).
#ifndef ZVO_STORE_REGISTERED_REGIONS_H
#define ZVO_STORE_REGISTERED_REGIONS_H

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <utility>

namespace qor::zvo::engine {

class RegisteredRegions {
 public:
  // ZVO_EINVAL for a null start, a size of 0 or a range past the end of the address space;
  // ZVO_EEXIST when the same pair is registered already.
  int32_t Add(uint64_t start, uint64_t size);
  // ZVO_ENOENT when no region was registered with exactly this pair.
  int32_t Remove(uint64_t start, uint64_t size);
  // True when the union of the regions holds [start, start + size) (overflow-safe; a size of 0
  // needs start inside or at the end of a region).
  bool Covers(uint64_t start, uint64_t size) const;
  void Clear();

 private:
  void RebuildUnion();  // requires mutex_ held exclusively

  mutable std::shared_mutex mutex_;
  std::set<std::pair<uint64_t, uint64_t>> registered_;  // guarded by mutex_; (start, end)
  std::map<uint64_t, uint64_t> union_;  // guarded by mutex_; start -> end, disjoint, not touching
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_REGISTERED_REGIONS_H
