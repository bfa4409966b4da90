// meta_observer.h: what the meta tells whoever watches it (metrics, KV-cache events).
//
// The meta calls these at the moment a change becomes visible: OnStored and OnRemoved run under
// the index shard mutex of the object's key, so for one key they arrive in the order the index
// changed, whatever threads are involved. They must therefore be short, must not block and must
// not call back into the meta. A meta with no observer pays one relaxed atomic load per
// operation and nothing else.
#ifndef ZVO_STORE_OBSERVE_META_OBSERVER_H
#define ZVO_STORE_OBSERVE_META_OBSERVER_H

#include <zvo/zelvo_store.h>

#include <cstdint>
#include <string>

namespace qor::zvo::engine {

struct Object;

// Why an object left the index.
enum class RemovalCause { kRemoved, kEvicted, kServiceLeft, kRemovedAll };

class MetaObserver {
 public:
  virtual ~MetaObserver() = default;

  // `started_ns` is MonotonicNs() when the meta began the operation (for its latency).
  virtual void OnStored(const std::string& key, const Object& object, uint64_t started_ns) = 0;
  virtual void OnRemoved(const std::string& key, const Object& object, RemovalCause cause,
                         uint64_t started_ns) = 0;
  // remove_all took every object away: `objects` of `bytes` in all.
  virtual void OnCleared(uint64_t objects, uint64_t bytes) = 0;
  virtual void OnRead(uint64_t bytes, uint64_t started_ns) = 0;
  virtual void OnReadMissed() = 0;
  // Called for every service already joined when the observer is attached, then for each join.
  virtual void OnJoined(int32_t service_id, const std::string& backend_id) = 0;
  // After the service's objects were swept.
  virtual void OnLeft(int32_t service_id) = 0;
};

// Nanoseconds of the steady clock, for operation latencies.
uint64_t MonotonicNs();

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBSERVE_META_OBSERVER_H
