// meta_inspect.cpp: what an operator may ask the meta (meta.h, "introspection for operators"):
// the store's figures per service and tier, key listings, one key's replicas, and an eviction
// on demand. Everything here reads through the same locks the meta's own paths take, and
// EvictDownTo goes through the meta's one eviction path, so none of it changes what a client
// sees except that evicted objects are gone.
#include <algorithm>
#include <map>
#include <mutex>
#include <queue>
#include <shared_mutex>

#include "clock.h"
#include "meta.h"
#include "object.h"

namespace qor::zvo::engine {

namespace {

uint64_t PercentOf(uint64_t capacity, uint32_t percent) {
  return capacity / 100 * percent + capacity % 100 * percent / 100;
}

}  // namespace

void Meta::RecordServiceOrigin(int32_t id, const std::string& address, int32_t pid) {
  std::unique_lock<std::shared_mutex> lock(services_mutex_);
  auto service = std::find_if(services_.begin(), services_.end(),
                              [id](const ServiceSegments& s) { return s.id == id; });
  if (service == services_.end()) return;
  service->address = address;
  service->pid = pid;
  services_view_ = std::make_shared<const std::vector<ServiceSegments>>(services_);
}

Meta::StoreView Meta::Inspect() {
  StoreView view;
  const std::shared_ptr<const std::vector<ServiceSegments>> services = ServicesView();
  // Segment -> (service, tier) indices in view.services, for the walk over the index.
  std::map<const Segment*, std::pair<size_t, size_t>> where;
  for (const ServiceSegments& service : *services) {
    ServiceView& out = view.services.emplace_back();
    out.id = service.id;
    out.backend_id = service.backend_id;
    out.address = service.address;
    out.pid = service.pid;
    for (const auto& segment : service.tiers) {
      if (!segment) continue;
      where[segment.get()] = {view.services.size() - 1, out.tiers.size()};
      TierView& tier = out.tiers.emplace_back();
      tier.medium = segment->medium();
      tier.segment_id = segment->id();
      tier.capacity = segment->capacity();
      tier.used = segment->used_bytes();
      tier.base = segment->base();
      tier.stamped = segment->stamped();
    }
  }
  const uint64_t now = NowMs();
  index_.ForEach([&](const std::string&, ObjectPtr& object) {
    ++view.objects;
    view.bytes += object->size;
    if (object->leased(now)) ++view.leased;
    for (const BlockRef& replica : object->replicas) {
      auto found = where.find(replica.segment());
      if (found == where.end()) continue;  // its service joined after the list was taken
      TierView& tier = view.services[found->second.first].tiers[found->second.second];
      ++tier.objects;
      tier.bytes += object->size;
    }
    return ObjectIndex::Visit::kKeep;
  });
  view.pending_allocations = pending_.size();
  view.evicted = counters_.evicted.load(std::memory_order_relaxed);
  view.reclaimed = counters_.reclaimed.load(std::memory_order_relaxed);
  std::sort(view.services.begin(), view.services.end(),
            [](const ServiceView& a, const ServiceView& b) { return a.id < b.id; });
  return view;
}

std::vector<std::string> Meta::ListKeys(const std::string& prefix, size_t limit,
                                        size_t* matched) {
  // The `limit` smallest matching keys, the largest on top: a listing of a large store keeps
  // no more than it answers.
  std::priority_queue<std::string> smallest;
  size_t count = 0;
  index_.ForEach([&](const std::string& key, ObjectPtr&) {
    if (key.compare(0, prefix.size(), prefix) != 0) return ObjectIndex::Visit::kKeep;
    ++count;
    if (smallest.size() < limit) {
      smallest.push(key);
    } else if (limit != 0 && key < smallest.top()) {
      smallest.pop();
      smallest.push(key);
    }
    return ObjectIndex::Visit::kKeep;
  });
  std::vector<std::string> keys(smallest.size());
  for (size_t i = keys.size(); i > 0; --i) {
    keys[i - 1] = smallest.top();
    smallest.pop();
  }
  if (matched != nullptr) *matched = count;
  return keys;
}

bool Meta::InspectKey(const std::string& key, KeyView* view) {
  const ObjectPtr object = index_.Find(key);
  if (!object) return false;
  view->size = object->size;
  view->replicas.clear();
  for (const BlockRef& replica : object->replicas) {
    view->replicas.push_back(
        {replica.address(), replica.segment()->service_id(), replica.segment()->medium()});
  }
  const uint64_t now = NowMs();
  const uint64_t until = object->lease_until_ms.load(std::memory_order_acquire);
  view->lease_left_ms = until > now ? until - now : 0;
  view->transfers = object->transfers.load(std::memory_order_acquire);
  return true;
}

size_t Meta::EvictDownTo(uint32_t percent) {
  percent = std::min<uint32_t>(percent, 100);
  size_t evicted = 0;
  // The view is held for the whole loop: a range over *ServicesView() would let the snapshot go
  // at once, and a join or leave meanwhile would free it under the loop.
  const auto view = ServicesView();
  for (const ServiceSegments& service : *view) {
    for (const auto& segment : service.tiers) {
      if (!segment) continue;
      const uint64_t target = PercentOf(segment->capacity(), percent);
      std::lock_guard<std::mutex> lock(segment->eviction_mutex());
      evicted += Evict(*segment, nullptr, /*spare_newest=*/false,
                       [&] { return segment->used_bytes() <= target; });
    }
  }
  return evicted;
}

}  // namespace qor::zvo::engine
