// meta.cpp: services, placement, publishing, reads, leases, two-phase allocations and eviction
// of the embedded meta (see meta.h).
#include "meta.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "allocator.h"
#include "clock.h"
#include "global_address.h"
#include "logging.h"
#include "store_url.h"

namespace qor::zvo::engine {
namespace {

// Abandoned two-phase allocations are looked for at most this often by the lazy path.
constexpr uint64_t kLazyReclaimPeriodMs = 100;

// Lease expiry entries looked at per step by an allocation that found nothing else to evict
// (the expiry's timer is behind).
constexpr size_t kExpireStepWhenFull = 4096;

// Bytes of `segment` at `percent` of its capacity.
uint64_t WatermarkBytes(const Segment& segment, uint32_t percent) {
  return segment.capacity() / 100 * percent + segment.capacity() % 100 * percent / 100;
}

Location LocationOf(const BlockRef& block) {
  return {block.address(), block.segment()->service_id(), block.segment()->medium()};
}

bool HasReplica(const Object& object, const BlockRef& block) {
  return std::any_of(object.replicas.begin(), object.replicas.end(),
                     [&](const BlockRef& replica) { return replica.SameBlock(block); });
}

// One block of `size` in the write tier of service `service_id`, if it has room as it is.
bool PlaceOnOwnService(const std::vector<ServiceSegments>& services, uint64_t size,
                       uint32_t key_bytes, int32_t service_id, std::vector<BlockRef>* blocks) {
  for (const ServiceSegments& service : services) {
    if (service.id != service_id || !service.write_tier()) continue;
    BlockRef block = service.write_tier()->Allocate(size, false, key_bytes);
    if (!block) return false;
    blocks->push_back(std::move(block));
    return true;
  }
  return false;
}

// A read's hold: the object's transfer count, taken by ObjectIndex::FindAndPin.
void EndTransfer(void* object) {
  static_cast<Object*>(object)->transfers.fetch_sub(1, std::memory_order_acq_rel);
}

// A write's hold: the block's count of copies writing into it, taken by BlockRef::BeginWrite.
void EndWriteOf(void* block) { static_cast<BlockRef*>(block)->EndWrite(); }

// What the index hands back under its shard mutex to tell the observer and the change feed
// (ObjectIndex::UnderLock); either may be null.
struct ObservedChange {
  MetaObserver* observer;
  ChangeFeed* feed;
  const std::string* key;
  uint64_t started_ns;
  bool any() const { return observer != nullptr || feed != nullptr; }
};

void NotifyStored(void* context, const ObjectPtr& object) {
  const auto* change = static_cast<const ObservedChange*>(context);
  if (change->observer != nullptr) {
    change->observer->OnStored(*change->key, *object, change->started_ns);
  }
  if (change->feed != nullptr) change->feed->OnPublished(*change->key, *object);
}

void NotifyRemoved(void* context, const ObjectPtr& object) {
  const auto* change = static_cast<const ObservedChange*>(context);
  if (change->observer != nullptr) {
    change->observer->OnRemoved(*change->key, *object, RemovalCause::kRemoved,
                                change->started_ns);
  }
  if (change->feed != nullptr) change->feed->OnGone(*change->key, object->stamp);
}

}  // namespace

Meta::Meta(std::string name)
    : name_(std::move(name)),
      // Stamps of a restarted meta must not meet those of the one before it in a segment that
      // outlived it: they start from the clock.
      next_stamp_(WallClockNs() | 1) {
  ApplyConfig(create_default_meta_config());
}

Meta::~Meta() = default;

void Meta::ApplyConfig(const zvo_meta_service_config_t& config) {
  settings_.evict_high_percent.store(config.evict_threshold_high, std::memory_order_relaxed);
  settings_.evict_low_percent.store(config.evict_threshold_low, std::memory_order_relaxed);
  settings_.lease_ttl_ms.store(config.lease_ttl_ms, std::memory_order_relaxed);
  settings_.alloc_reclaim_ms.store(config.alloc_reclaim_ms, std::memory_order_relaxed);
}

// ---- memory --------------------------------------------------------------------------------

std::shared_ptr<SegmentMemory> Meta::MakeSegment(uint64_t capacity, std::string* why) {
  return SegmentMemory::Map(capacity, why);
}

uint8_t* Meta::Translate(uint64_t address, uint64_t length, std::shared_ptr<void>* /*keep*/) {
  // Every segment of this meta is mapped in this process; the caller's hold keeps it mapped.
  return MappedSegments::Translate(address, length);
}

// ---- services ------------------------------------------------------------------------------

int32_t Meta::Join(const std::vector<ServiceTier>& tiers, int32_t* service_id,
                   const std::string& backend_id) {
  std::unique_lock<std::shared_mutex> lock(services_mutex_);
  // Ids are not given twice while the store lives (logs and metric labels name services by
  // id), and stay small: they count the joins.
  int32_t id = next_service_id_;
  while (std::any_of(services_.begin(), services_.end(),
                     [id](const ServiceSegments& s) { return s.id == id; })) {
    id = id == INT32_MAX ? 0 : id + 1;
  }
  next_service_id_ = id == INT32_MAX ? 0 : id + 1;
  ServiceSegments service;
  service.id = id;
  service.backend_id = backend_id;
  for (const ServiceTier& tier : tiers) {
    if (tier.medium > ZVO_MEDIA_DRAM || !tier.memory || service.tiers[tier.medium]) {
      return ZVO_EINVAL;
    }
    service.tiers[tier.medium] = Segment::Create(tier.memory, tier.medium, id);
  }
  services_.push_back(std::move(service));
  services_view_ = std::make_shared<const std::vector<ServiceSegments>>(services_);
  *service_id = id;
  if (MetaObserver* watcher = observer()) watcher->OnJoined(id, backend_id);
  return ZVO_OK;
}

void Meta::Relinquish() {
  std::unique_lock<std::shared_mutex> lock(services_mutex_);
  if (relinquished_) return;
  relinquished_ = true;
  // Under the exclusive lock, as Leave detaches: a Commit under way finishes first.
  for (const ServiceSegments& service : services_) {
    for (const auto& segment : service.tiers) {
      if (segment) segment->Detach();
    }
  }
  Logger().warn("store {}: no longer owned here; {} services' segments are left alone", name_,
                services_.size());
}

void Meta::Leave(int32_t service_id) {
  ServiceSegments gone;
  {
    std::unique_lock<std::shared_mutex> lock(services_mutex_);
    auto it = std::find_if(services_.begin(), services_.end(),
                           [service_id](const ServiceSegments& s) { return s.id == service_id; });
    if (it == services_.end()) return;
    gone = std::move(*it);
    services_.erase(it);
    services_view_ = std::make_shared<const std::vector<ServiceSegments>>(services_);
    // Under the exclusive lock: a Commit either finished before this (and the sweep below
    // finds its object) or starts after it (and sees the segments detached).
    for (const auto& segment : gone.tiers) {
      if (segment) segment->Detach();
    }
  }
  size_t dropped = 0;
  std::vector<ObjectPtr> erased;
  std::vector<ObjectPtr> replaced;  // thinned away; freed after the index's locks are let go
  std::vector<std::pair<std::string, uint64_t>> short_of_replicas;  // for repair
  const bool repairing = repair_enabled_.load(std::memory_order_acquire);
  MetaObserver* const watcher = observer();
  ChangeFeed* const changes = feed();
  index_.ForEach(
      [&](const std::string& key, ObjectPtr& object) {
        const size_t replaced_before = replaced.size();
        const ObjectIndex::Visit visit = ThinDetachedReplicas(object, &replaced);
        if (visit == ObjectIndex::Visit::kErase) {
          ++dropped;
          if (watcher != nullptr) watcher->OnRemoved(key, *object, RemovalCause::kServiceLeft, 0);
          if (changes != nullptr) changes->OnGone(key, object->stamp);
        } else if (repairing && replaced.size() != replaced_before &&
                   object->replicas.size() < object->replica_num) {
          short_of_replicas.emplace_back(key, object->size);
        }
        return visit;
      },
      &erased);
  for (const ObjectPtr& object : erased) Retire(*object);
  auto lives_there = [&gone](const Segment* segment) {
    return segment != nullptr &&
           (segment == gone.tiers[0].get() || segment == gone.tiers[1].get());
  };
  const size_t unfinished = pending_.DropIf(lives_there);
  if (repairing) {
    WantRepairs(short_of_replicas, service_id);
    RunRepairs();
  }
  if (watcher != nullptr) watcher->OnLeft(service_id);
  Logger().debug("store {}: service {} left; {} objects dropped, {} unfinished allocations "
                 "dropped",
                 name_, service_id, dropped, unfinished);
}

ObjectIndex::Visit Meta::ThinDetachedReplicas(ObjectPtr& object,
                                              std::vector<ObjectPtr>* replaced) {
  std::vector<BlockRef> survivors;
  for (const BlockRef& replica : object->replicas) {
    if (!replica.segment()->detached()) survivors.push_back(replica);
  }
  if (survivors.size() == object->replicas.size()) return ObjectIndex::Visit::kKeep;
  if (survivors.empty()) return ObjectIndex::Visit::kErase;
  // Objects are immutable: readers of the old one keep its replica list, new readers see the
  // survivors only. The surviving blocks keep their places on the eviction lists.
  ObjectPtr successor = Successor(*object, std::move(survivors));
  replaced->push_back(std::move(object));
  object = std::move(successor);
  return ObjectIndex::Visit::kKeep;
}

ObjectPtr Meta::Successor(const Object& object, std::vector<BlockRef> replicas) {
  auto successor = std::make_shared<Object>();
  successor->size = object.size;
  successor->stamp = object.stamp;
  successor->replica_num = object.replica_num;
  successor->directory_hash.store(object.directory_hash.load(std::memory_order_acquire),
                                  std::memory_order_release);
  successor->replicas = ReplicaList(std::move(replicas));
  const uint64_t lease_until = object.lease_until_ms.load(std::memory_order_acquire);
  successor->lease_until_ms.store(lease_until, std::memory_order_release);
  // Blocks it shares may be off the LRU lists for the old object's lease: its own entry brings
  // them back when the lease ends (a lease that already ended brings them back at once).
  if (lease_until != 0) leases_.Track(successor);
  return successor;
}

std::vector<ServiceSegments> Meta::Services() const {
  std::shared_lock<std::shared_mutex> lock(services_mutex_);
  return services_;
}

std::shared_ptr<Segment> Meta::FindSegment(uint32_t segment_id) const {
  const auto view = ServicesView();
  for (const ServiceSegments& service : *view) {
    for (const auto& segment : service.tiers) {
      if (segment && segment->id() == segment_id) return segment;
    }
  }
  return nullptr;
}

std::shared_ptr<const std::vector<ServiceSegments>> Meta::ServicesView() const {
  std::shared_lock<std::shared_mutex> lock(services_mutex_);
  return services_view_;
}

// ---- one-step writes -----------------------------------------------------------------------

int32_t Meta::Place(const std::string& key, uint64_t size, const ReplicateConfig& config,
                    int32_t service_id, WriteGrant* grant) {
  const size_t wanted = config.replicaNum;
  const auto key_bytes = static_cast<uint32_t>(std::min<size_t>(key.size(), UINT32_MAX));
  // Objects are immutable: a taken key is refused before anything is placed (or evicted).
  if (index_.Contains(key)) return ZVO_EEXIST;
  if (wanted == 0) return ZVO_EINVAL;
  const std::shared_ptr<const std::vector<ServiceSegments>> view = ServicesView();
  const std::vector<ServiceSegments>& services = *view;
  const std::vector<int32_t>& preferred = config.preferredLocalServiceIDs;
  auto blocks = std::make_shared<std::vector<BlockRef>>();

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
      BlockRef block = AllocateWithEviction(*segment, size, false, key_bytes);
      if (!block) return ZVO_ENOMEM;
      blocks->push_back(std::move(block));
    }
  } else if (wanted == 1 &&
             PlaceOnOwnService(services, size, key_bytes, service_id, blocks.get())) {
    // The common case needs no ranking: the caller's own service comes first anyway.
  } else {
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
      ranked.push_back({segment, segment->service_id() == service_id,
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
        BlockRef block = pass == 0 ? segment.Allocate(size, false, key_bytes)
                                   : AllocateWithEviction(segment, size, false, key_bytes);
        if (block) {
          chosen[i] = true;
          blocks->push_back(std::move(block));
        }
      }
    }
    if (blocks->size() < wanted) return ZVO_ENOMEM;
  }
  grant->size = size;
  grant->replicas.clear();
  for (const BlockRef& block : *blocks) grant->replicas.push_back(LocationOf(block));
  grant->reservation = std::move(blocks);
  return ZVO_OK;
}

int32_t Meta::Publish(const std::string& key, WriteGrant grant) {
  // Grants come back only to the meta that placed them, which made the reservation a list of
  // blocks.
  auto blocks = std::static_pointer_cast<std::vector<BlockRef>>(std::move(grant.reservation));
  if (!blocks || blocks->empty()) return ZVO_EINVAL;
  // Place made one block per replica asked for; some may be dropped as their service left.
  const auto replica_num = static_cast<uint32_t>(blocks->size());
  return Commit(key, grant.size, std::move(*blocks), replica_num);
}

int32_t Meta::Commit(const std::string& key, uint64_t size, std::vector<BlockRef> blocks,
                     uint32_t replica_num) {
  MetaObserver* const watcher = observer();
  ObservedChange change{watcher, feed(), &key, watcher != nullptr ? MonotonicNs() : 0};
  ObjectPtr object;
  {
    std::shared_lock<std::shared_mutex> services(services_mutex_);
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                                [](const BlockRef& block) { return block.segment()->detached(); }),
                 blocks.end());
    if (blocks.empty()) return ZVO_ENODEV;
    object = std::make_shared<Object>();
    object->size = size;
    object->stamp = next_stamp_.fetch_add(1, std::memory_order_relaxed);
    object->replica_num = std::max<uint32_t>(replica_num, 1);
    object->replicas = ReplicaList(std::move(blocks));
    // Stamped before anyone can find it; a block that goes unpublished loses its stamp when
    // it is released.
    for (const BlockRef& replica : object->replicas) {
      replica.segment()->Stamp(replica, object->stamp, key);
    }
    const int32_t inserted = change.any() ? index_.Insert(key, object, &NotifyStored, &change)
                                          : index_.Insert(key, object);
    if (inserted != ZVO_OK) return inserted;
    for (const BlockRef& replica : object->replicas) replica.segment()->Publish(replica, key);
    FileInDirectory(key, object.get());
  }
  for (const BlockRef& replica : object->replicas) {
    EvictIfAboveHighWatermark(*replica.segment(), object.get());
  }
  return ZVO_OK;
}

// ---- extents -------------------------------------------------------------------------------

int32_t Meta::TakeExtent(int32_t service_id, uint64_t need, uint64_t ahead,
                         std::shared_ptr<Extent>* extent, bool make_room) {
  if (need == 0 || need > kExtentMaxBytes) return ZVO_EINVAL;
  const std::shared_ptr<const std::vector<ServiceSegments>> view = ServicesView();
  auto own = std::find_if(view->begin(), view->end(),
                          [&](const ServiceSegments& s) { return s.id == service_id; });
  if (own == view->end() || !own->write_tier() || !own->write_tier()->stamped()) {
    return ZVO_ENODEV;
  }
  Segment& segment = *own->write_tier();
  const uint64_t free_bytes = segment.capacity() - std::min(segment.capacity(), segment.used_bytes());
  // Room ahead of need is taken only where it is free as it is; for the object at hand alone,
  // the segment makes room as a placement would.
  *extent = segment.ReserveExtent(ExtentLength(need, ahead, free_bytes));
  if (*extent) return ZVO_OK;
  if (!make_room) {
    *extent = segment.ReserveExtent(need);
    return *extent ? ZVO_OK : ZVO_ENOMEM;
  }
  PlaceWithEviction(segment, Allocator::RoundedLength(need), [&] {
    *extent = segment.ReserveExtent(need);
    return *extent != nullptr;
  });
  return *extent ? ZVO_OK : ZVO_ENOMEM;
}

int32_t Meta::PublishInExtent(const std::string& key, uint64_t size, Extent& extent,
                              uint64_t offset) {
  const auto key_bytes = static_cast<uint32_t>(std::min<size_t>(key.size(), UINT32_MAX));
  BlockRef block = extent.segment().BlockInExtent(extent, offset, size, key_bytes);
  if (!block) return ZVO_EINVAL;
  std::vector<BlockRef> blocks;
  blocks.push_back(std::move(block));
  return Commit(key, size, std::move(blocks), 1);
}

// ---- reads ---------------------------------------------------------------------------------

int32_t Meta::FindForRead(const std::string& key, int32_t service_id, ReadGrant* grant) {
  MetaObserver* const watcher = observer();
  const uint64_t started_ns = watcher != nullptr ? MonotonicNs() : 0;
  PinnedObject pinned = index_.FindAndPin(key);
  if (!pinned) {
    if (watcher != nullptr) watcher->OnReadMissed();
    return ZVO_ENOENT;
  }
  const BlockRef* nearest = &pinned->replicas.front();
  for (const BlockRef& replica : pinned->replicas) {
    replica.segment()->Touch(replica);
    if (replica.segment()->service_id() == service_id) nearest = &replica;
  }
  grant->size = pinned->size;
  grant->location = LocationOf(*nearest);
  grant->stamp = nearest->segment()->stamped() ? pinned->stamp : 0;
  ObjectPtr object = pinned.Detach();
  Object* raw = object.get();
  grant->hold = Hold(std::shared_ptr<void>(std::move(object), raw), &EndTransfer);
  if (watcher != nullptr) watcher->OnRead(grant->size, started_ns);
  return ZVO_OK;
}

bool Meta::Contains(const std::string& key) { return index_.Contains(key); }

std::vector<int32_t> Meta::ContainsEach(const std::vector<std::string>& keys) {
  return index_.ContainsEach(keys);
}

std::vector<ObjectRecord> Meta::Describe(const std::vector<std::string>& keys) {
  std::vector<ObjectRecord> records(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ObjectPtr object = index_.Find(keys[i]);
    if (!object) continue;
    records[i].size = object->size;
    for (const BlockRef& replica : object->replicas) {
      records[i].replicas.push_back(LocationOf(replica));
    }
  }
  return records;
}

// ---- removal and leases --------------------------------------------------------------------

void Meta::Retire(const Object& object) {
  for (const BlockRef& replica : object.replicas) replica.segment()->Unpublish(replica);
  const uint64_t hash = object.directory_hash.load(std::memory_order_acquire);
  if (hash != 0) {
    if (auto directory = std::atomic_load(&directory_)) directory->Drop(hash, object.stamp);
  }
}

void Meta::FileInDirectory(const std::string& key, Object* object) {
  if (object->replicas.empty() || !object->replicas.front().segment()->stamped()) return;
  auto directory = std::atomic_load(&directory_);
  if (!directory) return;
  const BlockRef& first = object->replicas.front();
  const uint64_t hash = DirectoryHash(key);
  directory->Add(hash, {first.address(), object->stamp, object->size});
  object->directory_hash.store(hash, std::memory_order_release);
  // Retired before its hash was set, it is filed now for nothing: take the slot back.
  if (index_.Find(key).get() != object) directory->Drop(hash, object->stamp);
}

void Meta::AttachDirectory(std::shared_ptr<SharedDirectory> directory) {
  std::atomic_store(&directory_, std::move(directory));
}

std::vector<int32_t> Meta::Remove(const std::vector<std::string>& keys) {
  std::vector<int32_t> results(keys.size());
  const uint64_t now = NowMs();
  MetaObserver* const watcher = observer();
  ChangeFeed* const changes = feed();
  for (size_t i = 0; i < keys.size(); ++i) {
    ObjectPtr removed;
    if (watcher != nullptr || changes != nullptr) {
      ObservedChange change{watcher, changes, &keys[i], watcher != nullptr ? MonotonicNs() : 0};
      results[i] = index_.Remove(keys[i], now, &removed, &NotifyRemoved, &change);
    } else {
      results[i] = index_.Remove(keys[i], now, &removed);
    }
    if (removed) Retire(*removed);
  }
  return results;
}

int32_t Meta::RemoveAll() {
  const uint64_t now = NowMs();
  size_t kept = 0;
  std::vector<ObjectPtr> erased;
  MetaObserver* const watcher = observer();
  ChangeFeed* const changes = feed();
  std::vector<std::string> erased_keys;  // in `erased` order, only while observed
  index_.ForEach(
      [&](const std::string& key, ObjectPtr& object) {
        if (object->leased(now)) {
          ++kept;
          return ObjectIndex::Visit::kKeep;
        }
        if (watcher != nullptr) erased_keys.push_back(key);
        if (changes != nullptr) changes->OnGone(key, object->stamp);
        return ObjectIndex::Visit::kErase;
      },
      &erased);
  for (const ObjectPtr& object : erased) Retire(*object);
  if (watcher != nullptr) {
    // Everything went: one clear says it all. Leased objects stayed: name those that went.
    if (kept == 0) {
      uint64_t bytes = 0;
      for (const ObjectPtr& object : erased) bytes += object->size;
      watcher->OnCleared(erased.size(), bytes);
    } else {
      for (size_t i = 0; i < erased.size(); ++i) {
        watcher->OnRemoved(erased_keys[i], *erased[i], RemovalCause::kRemovedAll, 0);
      }
    }
  }
  return kept == 0 ? ZVO_OK : ZVO_EBUSY;
}

std::vector<int32_t> Meta::AddLeases(const std::vector<std::string>& keys, uint64_t ttl_ms) {
  if (ttl_ms > kMaxLeaseTtlMs) return std::vector<int32_t>(keys.size(), ZVO_EINVAL);
  if (ttl_ms == 0) {
    ttl_ms = std::min<uint64_t>(settings_.lease_ttl_ms.load(std::memory_order_relaxed),
                                kMaxLeaseTtlMs);
  }
  const uint64_t now = NowMs();
  const uint64_t until = SaturatingAdd(now, ttl_ms);
  std::vector<std::weak_ptr<Object>> untracked;  // filed in one go, after the index's locks
  ListBatch newly_held;  // one shard's newly leased blocks, held before its mutex goes
  ChangeFeed* const changes = feed();
  std::vector<int32_t> results = index_.ExtendLeases(
      keys, until,
      [&](const std::string& key, const ObjectPtr& object, uint64_t previous_until) {
        if (changes != nullptr && previous_until < until) {
          changes->OnLeased(key, object->stamp, until);
        }
        // Newly leased: its blocks leave the LRU lists now, so no eviction walks them. A renewal
        // changes nothing else (its entry is checked against the lease when it comes due).
        if (previous_until <= now) {
          for (const BlockRef& replica : object->replicas) newly_held.Add(replica);
        }
        if (LeaseExpiry::Claim(*object, until)) untracked.emplace_back(object);
      },
      [&] { newly_held.Hold(until); });
  leases_.File(std::move(untracked), until);
  return results;
}

std::vector<int32_t> Meta::DropLeases(const std::vector<std::string>& keys) {
  ListBatch dropped;  // one shard's blocks, back on the LRU lists before its mutex goes
  ChangeFeed* const changes = feed();
  return index_.DropLeases(
      keys,
      [&](const std::string& key, const Object& object) {
        if (changes != nullptr) changes->OnLeased(key, object.stamp, 0);
        // Its blocks are candidates again (its expiry entry, when it comes due, finds no lease).
        for (const BlockRef& replica : object.replicas) dropped.Add(replica);
      },
      [&] { dropped.Unhold(); });
}

// ---- two-phase writes ----------------------------------------------------------------------

std::vector<uint64_t> Meta::Allocate(const std::vector<std::string>& keys,
                                     const std::vector<uint64_t>& sizes, int32_t service_id,
                                     zvo_media medium, uint64_t lease_ms) {
  std::vector<uint64_t> addresses(keys.size(), 0);
  if (medium > ZVO_MEDIA_DRAM) return addresses;
  std::shared_ptr<Segment> segment;
  {
    const auto view = ServicesView();
    for (const ServiceSegments& service : *view) {
      if (service.id == service_id) segment = service.tier(medium);
    }
  }
  if (!segment) return addresses;
  MaybeReclaim();
  if (lease_ms == 0) lease_ms = settings_.alloc_reclaim_ms.load(std::memory_order_relaxed);
  for (size_t i = 0; i < keys.size() && i < sizes.size(); ++i) {
    if (index_.Contains(keys[i])) continue;
    BlockRef block = AllocateWithEviction(*segment, sizes[i], true,
                                          static_cast<uint32_t>(std::min<size_t>(keys[i].size(), UINT32_MAX)));
    if (!block) continue;
    const uint64_t now = NowMs();
    const uint64_t address = block.address();
    PendingWrite write{std::move(block), SaturatingAdd(now, lease_ms), service_id};
    if (pending_.Add(keys[i], std::move(write), now)) addresses[i] = address;
  }
  return addresses;
}

int32_t Meta::PinRange(uint64_t address, uint64_t length, bool for_write, Hold* hold) {
  const std::shared_ptr<Segment> segment = FindSegment(UnpackAddress(address).segment);
  if (!segment) return ZVO_EFAULT;
  BlockRef block = segment->FindBlock(address, length);
  if (!block) return ZVO_EFAULT;
  // Committed objects are immutable: only unfinished allocations take writes, and a finish
  // seals the block only once the writes that began are done.
  if (for_write && !block.BeginWrite()) return ZVO_EFAULT;
  auto pinned = std::make_shared<BlockRef>(std::move(block));
  *hold = Hold(std::move(pinned), for_write ? &EndWriteOf : nullptr);
  return ZVO_OK;
}

std::vector<int32_t> Meta::Finish(const std::vector<std::string>& keys,
                                  const std::vector<int32_t>& results, int32_t service_id) {
  std::vector<int32_t> answers(std::min(keys.size(), results.size()));
  for (size_t i = 0; i < answers.size(); ++i) {
    PendingWrite write;
    if (!pending_.Take(keys[i], service_id, NowMs(), &write)) {
      answers[i] = ZVO_ENOENT;
      continue;
    }
    if (results[i] != ZVO_OK) continue;  // the allocation goes with `write`
    write.block.Seal();
    const uint64_t size = write.block.length();
    const int32_t committed = Commit(keys[i], size, {std::move(write.block)}, 1);
    // An allocation whose service left is gone with it.
    answers[i] = committed == ZVO_ENODEV ? ZVO_ENOENT : committed;
  }
  return answers;
}

// ---- eviction ------------------------------------------------------------------------------

BlockRef Meta::AllocateWithEviction(Segment& segment, uint64_t size, bool open_for_writes,
                                    uint32_t key_bytes) {
  // The common case first, without making the callable the slow path needs.
  BlockRef block = segment.Allocate(size, open_for_writes, key_bytes);
  if (block) return block;
  PlaceWithEviction(segment, Allocator::RoundedLength(size), [&] {
    block = segment.Allocate(size, open_for_writes, key_bytes);
    return static_cast<bool>(block);
  });
  return block;
}

bool Meta::PlaceWithEviction(Segment& segment, uint64_t length,
                             const std::function<bool()>& place) {
  if (place()) return true;
  if (length == 0 || length > segment.capacity()) return false;
  // Abandoned allocations hold room nobody will use: they go before any object does.
  const size_t reclaimed = pending_.ReclaimExpired(NowMs());
  if (reclaimed > 0) {
    counters_.reclaimed.fetch_add(reclaimed, std::memory_order_relaxed);
    if (place()) return true;
  }
  std::lock_guard<std::mutex> lock(segment.eviction_mutex());
  bool placed = false;
  const auto fits = [&] { return placed = place(); };
  Evict(segment, nullptr, /*spare_newest=*/false, fits);
  // Nothing else may go: objects whose lease ended come back, a step at a time, until the block
  // fits or no entry is due. Only a write that would fail pays for this; a watermark eviction
  // that runs out of candidates just stops.
  while (!placed && leases_.AnyDue(NowMs())) {
    if (ExpireLeases(kExpireStepWhenFull) > 0) {
      Evict(segment, nullptr, /*spare_newest=*/false, fits);
    }
  }
  // Room set aside ahead of need is the last that can be had: its owners give it back (they
  // may be copying into it now, so it is theirs until they do).
  if (!placed) segment.AskBackExtents();
  return placed;
}

void Meta::EvictIfAboveHighWatermark(Segment& segment, const Object* spare) {
  const uint32_t high = settings_.evict_high_percent.load(std::memory_order_relaxed);
  if (segment.used_bytes() <= WatermarkBytes(segment, high)) return;
  // Another thread may be evicting here for its own block only: wait, then look again.
  std::lock_guard<std::mutex> lock(segment.eviction_mutex());
  if (segment.used_bytes() <= WatermarkBytes(segment, high)) return;
  const uint64_t low =
      WatermarkBytes(segment, settings_.evict_low_percent.load(std::memory_order_relaxed));
  Evict(segment, spare, /*spare_newest=*/true, [&] { return segment.used_bytes() <= low; });
}

size_t Meta::Evict(Segment& segment, const Object* spare, bool spare_newest,
                   const std::function<bool()>& done) {
  size_t evicted = 0;
  // Every step moves one block off the back of the LRU list (evicted, set aside as leased,
  // moved to the front, or unlisted), so one round over the list ends the walk.
  size_t steps_left = segment.lru_length();
  while (!done()) {
    std::string key;
    BlockRef victim = steps_left > 0 ? segment.LeastRecentlyUsed(&key) : BlockRef();
    // Leased blocks are not on the list: they come back when their lease ends (leases_).
    if (!victim) break;
    --steps_left;
    // Besides the object's own replica and `victim`, a reference to the block is a reader
    // through its global address, or of an object it was thinned from: evicting would free
    // nothing until that reader is done.
    const bool read_elsewhere = victim.references() > 2;
    const bool newest = spare_newest && segment.IsNewest(victim);
    // A read that did not go through the meta counts as a use: second chance at the front.
    if (segment.TakeAccessed(victim)) {
      segment.Touch(victim);
      continue;
    }
    enum class Verdict { kStale, kHeld, kSpared, kEvicted } verdict = Verdict::kStale;
    uint64_t lease_until = 0;
    ObjectPtr evicted_object;
    ObjectPtr held_object;
    // One look-up decides, under the key's shard mutex, against which pins and leases are
    // taken.
    index_.Decide(
        key,
        [&](const ObjectPtr& object) {
          if (!object || !HasReplica(*object, victim)) return ObjectIndex::Visit::kKeep;
          lease_until = object->lease_until_ms.load(std::memory_order_acquire);
          if (object.get() == spare || newest || read_elsewhere || object->pinned()) {
            verdict = Verdict::kSpared;
          } else if (NowMs() < lease_until) {
            verdict = Verdict::kHeld;
            held_object = object;
          } else {
            verdict = Verdict::kEvicted;
            if (MetaObserver* watcher = observer()) {
              watcher->OnRemoved(key, *object, RemovalCause::kEvicted, 0);
            }
            if (ChangeFeed* changes = feed()) changes->OnGone(key, object->stamp);
            return ObjectIndex::Visit::kErase;
          }
          return ObjectIndex::Visit::kKeep;
        },
        &evicted_object);
    switch (verdict) {
      case Verdict::kStale:
        segment.Unpublish(victim);  // its object left the index while a reader held it
        continue;
      case Verdict::kHeld:
        // Leased since it was last on the list (or read while leased): off the list until the
        // lease ends, and filed (after the hold) so that it comes back then.
        segment.Hold(victim, lease_until);
        leases_.Track(held_object);
        continue;
      case Verdict::kSpared:
        segment.Touch(victim);
        continue;
      case Verdict::kEvicted:
        break;
    }
    Retire(*evicted_object);
    ++evicted;
  }
  counters_.evicted.fetch_add(evicted, std::memory_order_relaxed);
  return evicted;
}

// ---- recovery ------------------------------------------------------------------------------

size_t Meta::Recover(uint32_t segment_id, const std::vector<FoundObject>& found) {
  const std::shared_ptr<Segment> segment = FindSegment(segment_id);
  if (!segment) return 0;
  size_t recovered = 0;
  uint64_t newest_stamp = 0;
  LeaseLookup inherited;
  {
    std::lock_guard<std::mutex> keep(observers_mutex_);
    inherited = inherited_leases_;
  }
  ChangeFeed* const changes = feed();
  const uint64_t now = NowMs();
  for (const FoundObject& item : found) {
    BlockRef block = segment->Adopt(item.offset, item.size,
                                    static_cast<uint32_t>(item.key.size()));
    if (!block) continue;  // overlaps a block taken back before it
    auto object = std::make_shared<Object>();
    object->size = item.size;
    object->stamp = item.stamp;
    object->replicas = ReplicaList({block});
    // The same object (key and stamp) the predecessor had leased keeps its lease: set before it
    // is visible, so no removal or eviction finds it unleased in between.
    const uint64_t lease_until = inherited ? inherited(item.key, item.stamp) : 0;
    if (lease_until > now) object->lease_until_ms.store(lease_until, std::memory_order_release);
    ObjectPtr replaced;
    const int32_t published = index_.InsertOrMerge(
        item.key, object,
        [&](const Object& existing) {
          return existing.stamp == item.stamp && existing.size == item.size;
        },
        [&](const ObjectPtr& existing) {
          std::vector<BlockRef> blocks(existing->replicas.begin(), existing->replicas.end());
          blocks.push_back(block);
          // The count an object was put with is not in its blocks: a recovered object counts
          // the copies found of it, so repair keeps at least those.
          ObjectPtr successor = Successor(*existing, std::move(blocks));
          successor->replica_num =
              std::max<uint32_t>(successor->replica_num,
                                 static_cast<uint32_t>(successor->replicas.size()));
          return successor;
        },
        &replaced);
    // Another object holds the key (a newer one, published since): this block goes.
    if (published != ZVO_OK) continue;
    segment->Publish(block, item.key);
    if (!replaced) {
      FileInDirectory(item.key, object.get());
      if (lease_until > now) {
        segment->Hold(block, lease_until);
        leases_.Track(object);
      }
      // Outside the shard's mutex: a removal of the key racing this could be told first. Its
      // record names this stamp, which is then gone from the segment as well, so a follower's
      // stray entry can never match an object again.
      if (changes != nullptr) {
        changes->OnPublished(item.key, *object);
        if (lease_until > now) changes->OnLeased(item.key, item.stamp, lease_until);
      }
    }
    newest_stamp = std::max(newest_stamp, item.stamp);
    ++recovered;
  }
  // Stamps given out from now on must not meet the ones found.
  uint64_t next = next_stamp_.load(std::memory_order_relaxed);
  while (next <= newest_stamp &&
         !next_stamp_.compare_exchange_weak(next, newest_stamp + 1, std::memory_order_relaxed)) {
  }
  return recovered;
}

// ---- duties --------------------------------------------------------------------------------

void Meta::RunDuties() {
  const uint64_t now = NowMs();
  next_reclaim_ms_.store(now + kLazyReclaimPeriodMs, std::memory_order_relaxed);
  counters_.reclaimed.fetch_add(pending_.ReclaimExpired(now), std::memory_order_relaxed);
  ExpireLeases(SIZE_MAX);
  for (const ServiceSegments& service : Services()) {
    for (const auto& segment : service.tiers) {
      if (segment) EvictIfAboveHighWatermark(*segment, nullptr);
    }
  }
  if (repair_enabled_.load(std::memory_order_acquire)) RunRepairs();
}

size_t Meta::ExpireLeases(size_t limit) { return leases_.Expire(NowMs(), limit); }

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

// ---- observation ---------------------------------------------------------------------------

void Meta::AttachObserver(std::shared_ptr<MetaObserver> observer) {
  MetaObserver* raw = observer.get();
  {
    std::lock_guard<std::mutex> keep(observers_mutex_);
    observers_.push_back(std::move(observer));
  }
  // Under the services lock, so that no join falls between the replay and the attach.
  std::unique_lock<std::shared_mutex> lock(services_mutex_);
  for (const ServiceSegments& service : services_) raw->OnJoined(service.id, service.backend_id);
  observer_.store(raw, std::memory_order_release);
}

void Meta::DetachObserver(const MetaObserver* observer) {
  MetaObserver* expected = const_cast<MetaObserver*>(observer);
  observer_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void Meta::AttachChangeFeed(std::shared_ptr<ChangeFeed> feed) {
  ChangeFeed* raw = feed.get();
  {
    std::lock_guard<std::mutex> keep(observers_mutex_);
    if (feed) feeds_.push_back(std::move(feed));
  }
  feed_.store(raw, std::memory_order_release);
}

void Meta::InheritLeases(LeaseLookup lease_end) {
  std::lock_guard<std::mutex> keep(observers_mutex_);
  inherited_leases_ = std::move(lease_end);
}

void Meta::VisitKeyedObjects(
    const std::function<void(const std::string&, const Object&)>& visit) {
  index_.ForEach([&](const std::string& key, ObjectPtr& object) {
    visit(key, *object);
    return ObjectIndex::Visit::kKeep;
  });
}

void Meta::VisitObjects(const std::function<void(const Object&)>& visit) {
  index_.ForEach([&](const std::string&, ObjectPtr& object) {
    visit(*object);
    return ObjectIndex::Visit::kKeep;
  });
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
