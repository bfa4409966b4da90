// store_observer.h: what a running meta service watches its store with: the counters of the
// operations the meta sees, the KV-cache event publisher, and the exposition of both together
// with the store's state read at scrape time.
//
// Where operations are counted: a put when the meta commits it (Publish, or the finish of a
// two-phase write), a get when the meta grants the read (FindForRead, once per object read),
// a remove when the index lets the object go. Latencies are the meta's own time for the
// operation. Objects, bytes, leases and capacity are read from the meta when a scrape asks,
// per tier and per service (client), so one scrape shows every client of the store.
#ifndef ZVO_STORE_OBSERVE_STORE_OBSERVER_H
#define ZVO_STORE_OBSERVE_STORE_OBSERVER_H

#include <memory>
#include <string>

#include "observe/kv_events.h"
#include "observe/meta_observer.h"
#include "observe/metrics.h"

namespace qor::zvo::engine {

class Meta;

class StoreObserver final : public MetaObserver {
 public:
  // `events` may be null (KV events off). The meta must outlive every Render call.
  StoreObserver(Meta* meta, std::unique_ptr<KvEventPublisher> events);
  ~StoreObserver() override;

  void OnStored(const std::string& key, const Object& object, uint64_t started_ns) override;
  void OnRemoved(const std::string& key, const Object& object, RemovalCause cause,
                 uint64_t started_ns) override;
  void OnCleared(uint64_t objects, uint64_t bytes) override;
  void OnRead(uint64_t bytes, uint64_t started_ns) override;
  void OnReadMissed() override;
  void OnJoined(int32_t service_id, const std::string& backend_id) override;
  void OnLeft(int32_t service_id) override;

  // Stops the event publisher (after sending what it holds); the counters stay readable.
  void StopEvents();
  // The whole exposition.
  std::string Render();

 private:
  Meta* const meta_;
  std::unique_ptr<KvEventPublisher> events_;
  Counter puts_, put_bytes_, gets_, get_bytes_, get_misses_, removes_, removed_bytes_;
  Counter evictions_, evicted_bytes_, left_objects_, joined_, left_;
  LatencyHistogram put_latency_, get_latency_, remove_latency_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBSERVE_STORE_OBSERVER_H
