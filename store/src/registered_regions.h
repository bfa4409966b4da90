// registered_regions.h: the caller memory one handle may name in direct transfers.
//
// A direct transfer names caller memory by raw address. The store copies only into or out of
// ranges that registered regions cover, so a wrong address becomes ZVO_EFAULT instead of a
// crash. A range may span several registrations when they overlap or touch: what counts is the
// union. The store copies into (reads into) writable regions only; read-only memory serves as
// the source of writes. Lookups are O(log n) in the number of registrations; registering and
// unregistering rebuild the unions, O(n).
#ifndef ZVO_STORE_REGISTERED_REGIONS_H
#define ZVO_STORE_REGISTERED_REGIONS_H

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <utility>

namespace qor::zvo::engine {

class RegisteredRegions {
 public:
  // ZVO_EINVAL for a null start, a size of 0 or a range past the end of the address space;
  // ZVO_EEXIST when the same pair is registered already. `writable`: the store may copy into it.
  int32_t Add(uint64_t start, uint64_t size, bool writable = true);
  // ZVO_ENOENT when no region was registered with exactly this pair.
  int32_t Remove(uint64_t start, uint64_t size);
  // True when the union of the regions (the writable ones, `for_writing`) holds
  // [start, start + size) (overflow-safe; a size of 0 needs start inside or at the end of a
  // region).
  bool Covers(uint64_t start, uint64_t size, bool for_writing = false) const;
  void Clear();

 private:
  using Union = std::map<uint64_t, uint64_t>;  // start -> end, disjoint, not touching
  void RebuildUnions();  // requires mutex_ held exclusively
  static bool UnionCovers(const Union& runs, uint64_t start, uint64_t size);

  mutable std::shared_mutex mutex_;
  std::map<std::pair<uint64_t, uint64_t>, bool> registered_;  // guarded by mutex_; -> writable
  Union union_;           // guarded by mutex_
  Union writable_union_;  // guarded by mutex_
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_REGISTERED_REGIONS_H
