// eviction.cpp: LRU eviction within one segment (see eviction.h).
#include "eviction.h"

#include <algorithm>
#include <string>
#include <vector>

#include "clock.h"

namespace qor::zvo::engine {

size_t EvictLeastRecentlyUsed(ObjectIndex& index, const Segment& segment,
                              const std::function<bool()>& done) {
  if (done()) return 0;
  struct Candidate {
    uint64_t last_access_ns;
    std::string key;
    std::weak_ptr<Object> object;  // weak: a candidate's memory must go when it is evicted
  };
  std::vector<Candidate> candidates;
  const uint64_t now_ms = NowMs();
  index.ForEach([&](const std::string& key, ObjectPtr& object) {
    if (object->leased(now_ms) || object->pinned()) return ObjectIndex::Visit::kKeep;
    for (const BlockRef& replica : object->replicas) {
      if (replica.segment() == &segment) {
        candidates.push_back(
            {object->last_access_ns.load(std::memory_order_relaxed), key, object});
        break;
      }
    }
    return ObjectIndex::Visit::kKeep;
  });
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) {
              return a.last_access_ns < b.last_access_ns;
            });
  size_t evicted = 0;
  for (const Candidate& candidate : candidates) {
    ObjectPtr alive = candidate.object.lock();
    if (!alive) continue;
    const bool erased = index.EraseIf(candidate.key, alive.get(), [](const Object& object) {
      return !object.leased(NowMs()) && !object.pinned();
    });
    alive.reset();
    if (erased) ++evicted;
    if (done()) break;
  }
  return evicted;
}

}  // namespace qor::zvo::engine
