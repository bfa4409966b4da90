// meta.cpp: services, placement, eviction triggers and the store registry (see meta.h).
#include "meta.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "allocator.h"
#include "clock.h"
#include "eviction.h"
#include "logging.h"

namespace qor::zvo::engine {

// Abandoned two-phase allocations are looked for at most this often by the lazy path.
constexpr uint64_t kLazyReclaimPeriodMs = 100;

Meta::Meta(std::string name) : name_(std::move(name)) {
  ApplyConfig(create_default_meta_config());
}

Meta::~Meta() = default;

void Meta::ApplyConfig(const zvo_meta_service_config_t& config) {
  settings_.evict_high_percent.store(config.evict_threshold_high, std::memory_order_relaxed);
  settings_.evict_low_percent.store(config.evict_threshold_low, std::memory_order_relaxed);
  settings_.lease_ttl_ms.store(config.lease_ttl_ms, std::memory_order_relaxed);
  settings_.alloc_reclaim_ms.store(config.alloc_reclaim_ms, std::memory_order_relaxed);
}

// ---- services ------------------------------------------------------------------------------

int32_t Meta::ReserveServiceId() {
  std::unique_lock<std::shared_mutex> lock(services_mutex_);
  for (int32_t id = 0;; ++id) {
    const bool taken =
        std::any_of(services_.begin(), services_.end(),
                    [id](const ServiceSegments& s) { return s.id == id; }) ||
        std::find(reserved_ids_.begin(), reserved_ids_.end(), id) != reserved_ids_.end();
    if (!taken) {
      reserved_ids_.push_back(id);
      return id;
    }
  }
}

void Meta::ReleaseServiceId(int32_t id) {
  std::unique_lock<std::shared_mutex> lock(services_mutex_);
  reserved_ids_.erase(std::remove(reserved_ids_.begin(), reserved_ids_.end(), id),
                      reserved_ids_.end());
}

void Meta::AddService(ServiceSegments service) {
  std::unique_lock<std::shared_mutex> lock(services_mutex_);
  reserved_ids_.erase(std::remove(reserved_ids_.begin(), reserved_ids_.end(), service.id),
                      reserved_ids_.end());
  services_.push_back(std::move(service));
  services_view_ = std::make_shared<const std::vector<ServiceSegments>>(services_);
}

void Meta::RemoveService(int32_t id) {
  ServiceSegments gone;
  {
    std::unique_lock<std::shared_mutex> lock(services_mutex_);
    auto it = std::find_if(services_.begin(), services_.end(),
                           [id](const ServiceSegments& s) { return s.id == id; });
    if (it == services_.end()) return;
    gone = std::move(*it);
    services_.erase(it);
    services_view_ = std::make_shared<const std::vector<ServiceSegments>>(services_);
  }
  for (const auto& segment : gone.tiers) {
    if (segment) segment->Detach();
  }
  size_t dropped = 0;
  index_.ForEach([&](const std::string&, ObjectPtr& object) {
    const ObjectIndex::Visit visit = ThinDetachedReplicas(object);
    if (visit == ObjectIndex::Visit::kErase) ++dropped;
    return visit;
  });
  auto lives_there = [&gone](const Segment* segment) {
    return segment != nullptr &&
           (segment == gone.tiers[0].get() || segment == gone.tiers[1].get());
  };
  const size_t unfinished = pending_.DropIf(lives_there);
  Logger().debug("store {}: service {} left; {} objects dropped, {} unfinished allocations "
                 "dropped",
                 name_, id, dropped, unfinished);
}

ObjectIndex::Visit Meta::ThinDetachedReplicas(ObjectPtr& object) {
  std::vector<BlockRef> survivors;
  for (const BlockRef& replica : object->replicas) {
    if (!replica.segment()->detached()) survivors.push_back(replica);
  }
  if (survivors.size() == object->replicas.size()) return ObjectIndex::Visit::kKeep;
  if (survivors.empty()) return ObjectIndex::Visit::kErase;
  // Objects are immutable: readers of the old one keep its replica list, new readers see the
  // survivors only.
  auto successor = std::make_shared<Object>();
  successor->size = object->size;
  successor->replicas = ReplicaList(std::move(survivors));
  successor->last_access_ns.store(object->last_access_ns.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
  successor->lease_until_ms.store(object->lease_until_ms.load(std::memory_order_acquire),
                                  std::memory_order_release);
  object = std::move(successor);
  return ObjectIndex::Visit::kKeep;
}

namespace {

// True when `object` is what thinning made of `original`: every replica it has is one of
// `original`'s blocks. While `original` lives it holds those blocks, so no other object can.
bool IsThinnedFrom(const Object& object, const Object& original) {
  if (object.replicas.empty()) return false;
  for (const BlockRef& replica : object.replicas) {
    const bool found = std::any_of(original.replicas.begin(), original.replicas.end(),
                                   [&](const BlockRef& block) { return block.SameBlock(replica); });
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool Meta::SettleAfterPublish(const std::string& key, const Object* published) {
  bool touched = false;
  for (const BlockRef& replica : published->replicas) touched |= replica.segment()->detached();
  if (!touched) return true;
  bool survived = false;
  index_.Update(key, [&](ObjectPtr& object) {
    // RemoveService's sweep may have thinned the object between its publication and now.
    if (object.get() != published) {
      survived = IsThinnedFrom(*object, *published);
      return ObjectIndex::Visit::kKeep;
    }
    const ObjectIndex::Visit visit = ThinDetachedReplicas(object);
    survived = visit == ObjectIndex::Visit::kKeep;
    return visit;
  });
  return survived;
}

bool Meta::FindService(int32_t id, ServiceSegments* out) const {
  std::shared_lock<std::shared_mutex> lock(services_mutex_);
  for (const ServiceSegments& service : services_) {
    if (service.id == id) {
      *out = service;
      return true;
    }
  }
  return false;
}

std::vector<ServiceSegments> Meta::Services() const {
  std::shared_lock<std::shared_mutex> lock(services_mutex_);
  return services_;
}

std::shared_ptr<const std::vector<ServiceSegments>> Meta::ServicesView() const {
  std::shared_lock<std::shared_mutex> lock(services_mutex_);
  return services_view_;
}

std::shared_ptr<Segment> Meta::SegmentContaining(uint64_t address) const {
  std::shared_lock<std::shared_mutex> lock(services_mutex_);
  for (const ServiceSegments& service : services_) {
    for (const auto& segment : service.tiers) {
      if (segment && segment->Contains(address)) return segment;
    }
  }
  return nullptr;
}

// ---- placement -----------------------------------------------------------------------------

int32_t Meta::PlaceReplicas(uint64_t size, const ReplicateConfig& config, int32_t local_id,
                            std::vector<BlockRef>* blocks) {
  blocks->clear();
  const size_t wanted = config.replicaNum;
  if (wanted == 0) return ZVO_EINVAL;
  const std::shared_ptr<const std::vector<ServiceSegments>> view = ServicesView();
  const std::vector<ServiceSegments>& services = *view;
  const std::vector<int32_t>& preferred = config.preferredLocalServiceIDs;

  if (!preferred.empty()) {
    if (preferred.size() != wanted) return ZVO_EINVAL;
    for (size_t i = 0; i < preferred.size(); ++i) {
      if (std::count(preferred.begin(), preferred.end(), preferred[i]) > 1) return ZVO_EINVAL;
    }
    std::vector<Segment*> targets;  // kept alive by `view`
    for (int32_t id : preferred) {
      auto it = std::find_if(services.begin(), services.end(),
                             [id](const ServiceSegments& s) { return s.id == id; });
      if (it == services.end() || !it->write_tier()) return ZVO_ENODEV;
      targets.push_back(it->write_tier().get());
    }
    for (Segment* segment : targets) {
      BlockRef block = AllocateWithEviction(*segment, size, false);
      if (!block) {
        blocks->clear();
        return ZVO_ENOMEM;
      }
      blocks->push_back(std::move(block));
    }
    return ZVO_OK;
  }

  // Other threads allocate while we sort, so the room each segment has is read once: a
  // comparison on live counters would not be an ordering and the sort could run off its range.
  struct Candidate {
    Segment* segment;  // kept alive by `view`
    bool local;
    uint64_t room;
  };
  std::vector<Candidate> ranked;
  for (const ServiceSegments& service : services) {
    Segment* segment = service.write_tier().get();
    if (!segment) continue;
    const uint64_t used = segment->used_bytes();
    const uint64_t capacity = segment->capacity();
    ranked.push_back({segment, segment->service_id() == local_id,
                      capacity > used ? capacity - used : 0});
  }
  if (ranked.size() < wanted) return ZVO_ENODEV;
  std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.local != b.local) return a.local;
    return a.room > b.room;
  });
  // First every service that has room as it is; eviction only when that is not enough.
  std::vector<bool> chosen(ranked.size(), false);
  for (int pass = 0; pass < 2 && blocks->size() < wanted; ++pass) {
    for (size_t i = 0; i < ranked.size() && blocks->size() < wanted; ++i) {
      if (chosen[i]) continue;
      Segment& segment = *ranked[i].segment;
      BlockRef block = pass == 0 ? segment.Allocate(size, false)
                                 : AllocateWithEviction(segment, size, false);
      if (block) {
        chosen[i] = true;
        blocks->push_back(std::move(block));
      }
    }
  }
  if (blocks->size() < wanted) {
    blocks->clear();
    return ZVO_ENOMEM;
  }
  return ZVO_OK;
}

BlockRef Meta::AllocateWithEviction(Segment& segment, uint64_t size, bool open_for_writes) {
  BlockRef block = segment.Allocate(size, open_for_writes);
  if (block) return block;
  const uint64_t length = Allocator::RoundedLength(size);
  if (length == 0 || length > segment.capacity()) return block;
  // Abandoned allocations hold room nobody will use: they go before any object does.
  const size_t reclaimed = pending_.ReclaimExpired(NowMs());
  if (reclaimed > 0) {
    counters_.reclaimed.fetch_add(reclaimed, std::memory_order_relaxed);
    block = segment.Allocate(size, open_for_writes);
    if (block) return block;
  }
  std::lock_guard<std::mutex> lock(eviction_mutex_);
  const size_t evicted = EvictLeastRecentlyUsed(index_, segment, [&] {
    block = segment.Allocate(size, open_for_writes);
    return static_cast<bool>(block);
  });
  counters_.evicted.fetch_add(evicted, std::memory_order_relaxed);
  return block;
}

void Meta::EvictIfAboveHighWatermark(Segment& segment) {
  const uint32_t high = settings_.evict_high_percent.load(std::memory_order_relaxed);
  if (segment.used_bytes() <= WatermarkBytes(segment, high)) return;
  // Another thread may hold the lock for another segment, or for this one only until its own
  // block fits: wait for it, then look again.
  std::lock_guard<std::mutex> lock(eviction_mutex_);
  if (segment.used_bytes() <= WatermarkBytes(segment, high)) return;
  const uint64_t low =
      WatermarkBytes(segment, settings_.evict_low_percent.load(std::memory_order_relaxed));
  const size_t evicted = EvictLeastRecentlyUsed(
      index_, segment, [&] { return segment.used_bytes() <= low; });
  counters_.evicted.fetch_add(evicted, std::memory_order_relaxed);
}

// ---- duties --------------------------------------------------------------------------------

void Meta::RunDuties() {
  const uint64_t now = NowMs();
  next_reclaim_ms_.store(now + kLazyReclaimPeriodMs, std::memory_order_relaxed);
  counters_.reclaimed.fetch_add(pending_.ReclaimExpired(now), std::memory_order_relaxed);
  for (const ServiceSegments& service : Services()) {
    for (const auto& segment : service.tiers) {
      if (segment) EvictIfAboveHighWatermark(*segment);
    }
  }
}

void Meta::MaybeReclaim() {
  const uint64_t now = NowMs();
  uint64_t due = next_reclaim_ms_.load(std::memory_order_relaxed);
  if (now < due) return;
  if (!next_reclaim_ms_.compare_exchange_strong(due, now + kLazyReclaimPeriodMs,
                                                std::memory_order_relaxed)) {
    return;  // another thread is on it
  }
  counters_.reclaimed.fetch_add(pending_.ReclaimExpired(now), std::memory_order_relaxed);
}

std::string Meta::Figures() const {
  uint64_t used[2] = {0, 0};
  uint64_t capacity[2] = {0, 0};
  size_t service_count = 0;
  {
    std::shared_lock<std::shared_mutex> lock(services_mutex_);
    service_count = services_.size();
    for (const ServiceSegments& service : services_) {
      for (int tier = 0; tier < 2; ++tier) {
        if (service.tiers[tier]) {
          used[tier] += service.tiers[tier]->used_bytes();
          capacity[tier] += service.tiers[tier]->capacity();
        }
      }
    }
  }
  return "store " + name_ + ": services " + std::to_string(service_count) + ", objects " +
         std::to_string(index_.size()) + ", unfinished allocations " +
         std::to_string(pending_.size()) + ", dram " + std::to_string(used[ZVO_MEDIA_DRAM]) +
         "/" + std::to_string(capacity[ZVO_MEDIA_DRAM]) + " bytes, device " +
         std::to_string(used[ZVO_MEDIA_DEVICE]) + "/" +
         std::to_string(capacity[ZVO_MEDIA_DEVICE]) + " bytes, evicted " +
         std::to_string(counters_.evicted.load(std::memory_order_relaxed)) + ", reclaimed " +
         std::to_string(counters_.reclaimed.load(std::memory_order_relaxed));
}

// ---- registry ------------------------------------------------------------------------------

std::shared_ptr<Meta> MetaRegistry::Get(const std::string& name) {
  static std::mutex* mutex = new std::mutex();
  static auto* metas = new std::map<std::string, std::weak_ptr<Meta>>();
  std::lock_guard<std::mutex> lock(*mutex);
  std::weak_ptr<Meta>& slot = (*metas)[name];
  std::shared_ptr<Meta> meta = slot.lock();
  if (!meta) {
    meta = std::make_shared<Meta>(name);
    slot = meta;
  }
  return meta;
}

}  // namespace qor::zvo::engine
