// service_observability.h: the metrics endpoint and KV-cache events of a running meta service:
// checked from its configuration by Setup, started and attached to the store's meta by
// MainForPython, stopped and detached when it returns.
#ifndef ZVO_STORE_OBSERVE_SERVICE_OBSERVABILITY_H
#define ZVO_STORE_OBSERVE_SERVICE_OBSERVABILITY_H

#include <zvo/zelvo_store.h>

#include <memory>
#include <string>

#include "observe/kv_events.h"
#include "observe/metrics_server.h"

namespace qor::zvo::engine {

class Meta;
class StoreObserver;

struct ObservabilitySettings {
  bool metrics = false;  // metrics_url given
  MetricsAddress metrics_address;
  bool events = false;  // kv_events_enable
  KvEventSettings events_settings;
};

// ZVO_EINVAL, with the reason naming the setting in `why`, for settings that cannot work.
int32_t ParseObservability(const zvo_meta_service_config_t& config,
                           ObservabilitySettings* settings, std::string* why);

class ServiceObservability {
 public:
  // Starts what `settings` turn on and attaches it to `meta`; ZVO_EINVAL with the reason in
  // `why` when the endpoint or the port cannot be had. Null `*running` when nothing is on.
  static int32_t Start(const ObservabilitySettings& settings, std::shared_ptr<Meta> meta,
                       std::unique_ptr<ServiceObservability>* running, std::string* why);
  // Stops the endpoint, detaches from the meta, sends the events still queued.
  ~ServiceObservability();

 private:
  ServiceObservability() = default;
  std::shared_ptr<Meta> meta_;
  std::shared_ptr<StoreObserver> observer_;
  std::unique_ptr<MetricsServer> server_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBSERVE_SERVICE_OBSERVABILITY_H
