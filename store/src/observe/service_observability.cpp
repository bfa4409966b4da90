// service_observability.cpp: starting and stopping a meta service's observability (see
// service_observability.h).
#include "observe/service_observability.h"

#include "logging.h"
#include "meta.h"
#include "observe/store_observer.h"
#include "store_url.h"

namespace qor::zvo::engine {

int32_t ParseObservability(const zvo_meta_service_config_t& config,
                           ObservabilitySettings* settings, std::string* why) {
  ObservabilitySettings parsed;
  const std::string url = RecordText(config.metrics_url);
  if (!url.empty()) {
    if (!ParseMetricsUrl(url, &parsed.metrics_address, why)) return ZVO_EINVAL;
    parsed.metrics = true;
  }
  parsed.events = config.kv_events_enable;
  KvEventSettings& events = parsed.events_settings;
  events.endpoint = RecordText(config.kv_events_endpoint);
  events.model_name = RecordText(config.kv_events_model_name);
  events.tenant_id = RecordText(config.kv_events_tenant_id);
  events.block_size = config.kv_events_block_size;
  events.queue_capacity = config.kv_events_queue_capacity;
  events.hash_as_int = config.kv_events_hash_as_int;
  if (parsed.events) {
    if (events.endpoint.empty()) {
      *why = "kv_events_enable is set but kv_events_endpoint is empty";
      return ZVO_EINVAL;
    }
    if (events.queue_capacity == 0) {
      *why = "kv_events_queue_capacity must be 1 or more";
      return ZVO_EINVAL;
    }
  }
  *settings = std::move(parsed);
  return ZVO_OK;
}

int32_t ServiceObservability::Start(const ObservabilitySettings& settings,
                                    std::shared_ptr<Meta> meta,
                                    std::unique_ptr<ServiceObservability>* running,
                                    std::string* why) {
  running->reset();
  if (!settings.metrics && !settings.events) return ZVO_OK;
  std::unique_ptr<KvEventPublisher> events;
  if (settings.events) {
    events = KvEventPublisher::Start(settings.events_settings, why);
    if (!events) return ZVO_EINVAL;
  }
  std::unique_ptr<ServiceObservability> started(new ServiceObservability());
  started->meta_ = meta;
  started->observer_ = std::make_shared<StoreObserver>(meta.get(), std::move(events));
  meta->AttachObserver(started->observer_);
  if (settings.metrics) {
    StoreObserver* observer = started->observer_.get();
    started->server_ = MetricsServer::Start(settings.metrics_address,
                                            [observer] { return observer->Render(); }, why);
    if (!started->server_) return ZVO_EINVAL;  // `started` detaches on its way out
  }
  *running = std::move(started);
  return ZVO_OK;
}

ServiceObservability::~ServiceObservability() {
  server_.reset();  // no scrape runs past here
  meta_->DetachObserver(observer_.get());
  observer_->StopEvents();
}

}  // namespace qor::zvo::engine
