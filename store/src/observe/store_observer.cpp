// store_observer.cpp: counting, event fan-out and the exposition (see store_observer.h).
#include "observe/store_observer.h"

#include <chrono>
#include <map>
#include <utility>

#include "clock.h"
#include "meta.h"
#include "object.h"

namespace qor::zvo::engine {

uint64_t MonotonicNs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

const char* TierLabel(zvo_media medium) { return medium == ZVO_MEDIA_DEVICE ? "device" : "dram"; }

uint64_t Since(uint64_t started_ns) {
  const uint64_t now = MonotonicNs();
  return now > started_ns ? now - started_ns : 0;
}

std::string ServiceTierLabels(int32_t service_id, zvo_media medium) {
  return "service=\"" + std::to_string(service_id) + "\",tier=\"" + TierLabel(medium) + "\"";
}

}  // namespace

StoreObserver::StoreObserver(Meta* meta, std::unique_ptr<KvEventPublisher> events)
    : meta_(meta), events_(std::move(events)) {}

StoreObserver::~StoreObserver() = default;

void StoreObserver::OnStored(const std::string& key, const Object& object, uint64_t started_ns) {
  puts_.Add();
  put_bytes_.Add(object.size);
  put_latency_.Observe(Since(started_ns));
  if (events_) {
    const Segment* home = object.replicas.front().segment();
    events_->Stored(home->service_id(), key, home->medium());
  }
}

void StoreObserver::OnRemoved(const std::string& key, const Object& object, RemovalCause cause,
                              uint64_t started_ns) {
  switch (cause) {
    case RemovalCause::kRemoved:
      remove_latency_.Observe(Since(started_ns));
      [[fallthrough]];
    case RemovalCause::kRemovedAll:
      removes_.Add();
      removed_bytes_.Add(object.size);
      break;
    case RemovalCause::kEvicted:
      evictions_.Add();
      evicted_bytes_.Add(object.size);
      break;
    case RemovalCause::kServiceLeft:
      left_objects_.Add();
      break;
  }
  if (events_) {
    const Segment* home = object.replicas.front().segment();
    events_->Removed(home->service_id(), key, home->medium());
  }
}

void StoreObserver::OnCleared(uint64_t objects, uint64_t bytes) {
  removes_.Add(objects);
  removed_bytes_.Add(bytes);
  if (events_) events_->Cleared();
}

void StoreObserver::OnRead(uint64_t bytes, uint64_t started_ns) {
  gets_.Add();
  get_bytes_.Add(bytes);
  get_latency_.Observe(Since(started_ns));
}

void StoreObserver::OnReadMissed() { get_misses_.Add(); }

void StoreObserver::OnJoined(int32_t service_id, const std::string& backend_id) {
  joined_.Add();
  if (events_) events_->SetBackend(service_id, backend_id);
}

void StoreObserver::OnLeft(int32_t service_id) {
  left_.Add();
  if (events_) events_->ForgetBackend(service_id);
}

void StoreObserver::StopEvents() {
  if (events_) events_->Stop();
}

std::string StoreObserver::Render() {
  struct Held {
    uint64_t objects = 0;
    uint64_t bytes = 0;
  };
  std::map<std::pair<int32_t, int>, Held> held;  // (service, tier)
  uint64_t leased = 0;
  const uint64_t now = NowMs();
  meta_->VisitObjects([&](const Object& object) {
    if (object.leased(now)) ++leased;
    for (const BlockRef& replica : object.replicas) {
      Held& slot = held[{replica.segment()->service_id(), replica.segment()->medium()}];
      ++slot.objects;
      slot.bytes += object.size;
    }
  });
  const std::vector<ServiceSegments> services = meta_->Services();

  std::string out;
  out.reserve(8192);
  auto simple = [&](std::string_view name, std::string_view type, std::string_view help,
                    uint64_t value) {
    RenderHeader(name, type, help, &out);
    RenderSample(name, "", value, &out);
  };
  simple("zelvo_clients", "gauge", "Services (clients) joined to the store now.",
         services.size());
  simple("zelvo_objects", "gauge", "Objects committed in the store (one per key).",
         meta_->index().size());

  RenderHeader("zelvo_stored_objects", "gauge",
               "Object replicas held, per service (client) and tier.", &out);
  for (const auto& [where, figures] : held) {
    RenderSample("zelvo_stored_objects",
                 ServiceTierLabels(where.first, static_cast<zvo_media>(where.second)),
                 figures.objects, &out);
  }
  RenderHeader("zelvo_stored_bytes", "gauge",
               "Bytes of the object replicas held, per service (client) and tier.", &out);
  for (const auto& [where, figures] : held) {
    RenderSample("zelvo_stored_bytes",
                 ServiceTierLabels(where.first, static_cast<zvo_media>(where.second)),
                 figures.bytes, &out);
  }
  uint64_t capacity[2] = {0, 0};
  RenderHeader("zelvo_tier_used_bytes", "gauge",
               "Bytes allocated in each service's tier (objects and open allocations).", &out);
  for (const ServiceSegments& service : services) {
    for (int tier = 0; tier < 2; ++tier) {
      if (!service.tiers[tier]) continue;
      capacity[tier] += service.tiers[tier]->capacity();
      RenderSample("zelvo_tier_used_bytes",
                   ServiceTierLabels(service.id, static_cast<zvo_media>(tier)),
                   service.tiers[tier]->used_bytes(), &out);
    }
  }
  RenderHeader("zelvo_capacity_bytes", "gauge", "Capacity of every service's tier together.",
               &out);
  for (int tier = 0; tier < 2; ++tier) {
    RenderSample("zelvo_capacity_bytes",
                 std::string("tier=\"") + TierLabel(static_cast<zvo_media>(tier)) + "\"",
                 capacity[tier], &out);
  }
  simple("zelvo_leased_objects", "gauge", "Objects under a lease now.", leased);
  simple("zelvo_pending_allocations", "gauge",
         "Two-phase allocations opened and not yet finished.", meta_->pending().size());
  simple("zelvo_reclaimed_allocations_total", "counter",
         "Two-phase allocations reclaimed because they were never finished.",
         meta_->counters().reclaimed.load(std::memory_order_relaxed));

  simple("zelvo_puts_total", "counter", "Objects committed (puts and finished two-phase writes).",
         puts_.value());
  simple("zelvo_put_bytes_total", "counter", "Bytes of the objects committed.",
         put_bytes_.value());
  RenderHeader("zelvo_put_duration_seconds", "histogram", "The meta's time to commit an object.",
               &out);
  put_latency_.Render("zelvo_put_duration_seconds", "", &out);
  simple("zelvo_gets_total", "counter", "Object reads granted.", gets_.value());
  simple("zelvo_get_bytes_total", "counter", "Bytes of the object reads granted.",
         get_bytes_.value());
  simple("zelvo_get_misses_total", "counter", "Reads of keys that were not stored.",
         get_misses_.value());
  RenderHeader("zelvo_get_duration_seconds", "histogram", "The meta's time to grant a read.",
               &out);
  get_latency_.Render("zelvo_get_duration_seconds", "", &out);
  simple("zelvo_removes_total", "counter", "Objects removed by remove and remove_all.",
         removes_.value());
  simple("zelvo_removed_bytes_total", "counter", "Bytes of the objects removed.",
         removed_bytes_.value());
  RenderHeader("zelvo_remove_duration_seconds", "histogram",
               "The meta's time to remove one key.", &out);
  remove_latency_.Render("zelvo_remove_duration_seconds", "", &out);
  simple("zelvo_evictions_total", "counter", "Objects evicted to make room.",
         evictions_.value());
  simple("zelvo_evicted_bytes_total", "counter", "Bytes of the objects evicted.",
         evicted_bytes_.value());
  simple("zelvo_clients_joined_total", "counter", "Services (clients) that joined.",
         joined_.value());
  simple("zelvo_clients_lost_total", "counter", "Services (clients) that left or died.",
         left_.value());
  simple("zelvo_lost_objects_total", "counter",
         "Objects that went with the last service holding them.", left_objects_.value());
  const RepairFigures repair = meta_->repair_figures();
  simple("zelvo_repair_waiting_objects", "gauge",
         "Objects short of their replica count with no copy ordered yet.",
         repair.waiting_objects);
  simple("zelvo_repair_waiting_bytes", "gauge", "Bytes of the objects waiting for repair.",
         repair.waiting_bytes);
  simple("zelvo_repair_in_flight_objects", "gauge",
         "Repair copies ordered and not yet reported.", repair.in_flight_objects);
  simple("zelvo_repair_in_flight_bytes", "gauge", "Bytes of the repair copies in flight.",
         repair.in_flight_bytes);
  simple("zelvo_repairs_total", "counter", "Replicas added back by repair.", repair.done);
  simple("zelvo_repairs_failed_total", "counter",
         "Repair copies that failed, were refused or ran out of time.", repair.failed);
  simple("zelvo_repairs_given_up_total", "counter",
         "Objects left short of replicas after repeated failed copies.", repair.given_up);
  RenderRpcErrors(&out);
  simple("zelvo_kv_events_published_total", "counter", "KV-cache events sent to subscribers.",
         events_ ? events_->published_events() : 0);
  simple("zelvo_kv_events_dropped_total", "counter",
         "KV-cache events dropped because the event queue was full.",
         events_ ? events_->dropped_events() : 0);
  return out;
}

}  // namespace qor::zvo::engine
