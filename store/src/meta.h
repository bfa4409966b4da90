// meta.h: one store: its services and their segments, the object index, two-phase allocations,
// placement and replication, eviction, and the registry that maps store names to metas.
//
// Every handle that joins a store becomes one service with a small id (the lowest free one)
// and up to one segment per tier. The meta decides where replicas go and evicts when a segment
// runs full; handles do the copies themselves, outside every lock. A meta lives while any handle
// or meta service holds it (shared ownership through the registry's lookups).
//
// The seams for stores outside this process are here: a meta reached through another URL
// scheme, and segments that are shared memory of other processes, would sit behind the same
// calls (ServiceSegments, PlaceReplicas, FindBlock).
#ifndef ZVO_STORE_META_H
#define ZVO_STORE_META_H

#include <zvo/zelvo_store.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "object_index.h"
#include "pending_writes.h"
#include "segment.h"

namespace qor::zvo::engine {

// The meta's policy figures; a meta service's Setup replaces them, handles read them lock-free.
struct MetaSettings {
  std::atomic<uint32_t> evict_high_percent{90};
  std::atomic<uint32_t> evict_low_percent{80};
  std::atomic<uint64_t> lease_ttl_ms{5000};
  std::atomic<uint64_t> alloc_reclaim_ms{30000};
};

// One service's tiers, indexed by zvo_media (null: the service has no such tier).
struct ServiceSegments {
  int32_t id = -1;
  std::shared_ptr<Segment> tiers[2];

  const std::shared_ptr<Segment>& tier(zvo_media medium) const { return tiers[medium]; }
  // The tier that takes ordinary writes: DRAM when there is one, else the device tier.
  const std::shared_ptr<Segment>& write_tier() const {
    return tiers[ZVO_MEDIA_DRAM] ? tiers[ZVO_MEDIA_DRAM] : tiers[ZVO_MEDIA_DEVICE];
  }
};

// Counters of the meta's background work, for the periodic figures.
struct MetaCounters {
  std::atomic<uint64_t> evicted{0};
  std::atomic<uint64_t> reclaimed{0};
};

class Meta {
 public:
  explicit Meta(std::string name);
  ~Meta();

  const std::string& name() const { return name_; }
  MetaSettings& settings() { return settings_; }
  ObjectIndex& index() { return index_; }
  PendingWrites& pending() { return pending_; }
  MetaCounters& counters() { return counters_; }

  // Copies the policy of a validated meta service configuration.
  void ApplyConfig(const zvo_meta_service_config_t& config);

  // -- services
  // The lowest id no service of this store uses, reserved until AddService or ReleaseServiceId.
  int32_t ReserveServiceId();
  void ReleaseServiceId(int32_t id);
  void AddService(ServiceSegments service);
  // Takes the service away: objects whose only copies lived in its segments leave the index,
  // objects with replicas elsewhere keep those; its unfinished allocations are dropped. Memory a
  // transfer still uses is freed when that transfer ends.
  void RemoveService(int32_t id);
  // After publishing `key`: if a replica landed in a segment whose service left meanwhile, the
  // object is thinned (or dropped) as RemoveService would have done. True when it survives.
  bool SettleAfterPublish(const std::string& key, const Object* published);
  bool FindService(int32_t id, ServiceSegments* out) const;
  std::vector<ServiceSegments> Services() const;
  // The same list without copying it: the placement path reads it on every write.
  std::shared_ptr<const std::vector<ServiceSegments>> ServicesView() const;
  // The segment of any service whose mapping holds `address`, or null.
  std::shared_ptr<Segment> SegmentContaining(uint64_t address) const;

  // -- placement
  // Reserves `replicas.size()` blocks of `size` bytes as `config` asks. Without preferred ids
  // the local service comes first, then the others by free space; a full segment is made room in
  // by eviction only when no service has room without it. Answers 0, ZVO_EINVAL (replicaNum 0,
  // preferred ids that repeat or do not number replicaNum), ZVO_ENODEV (an unknown preferred id,
  // or fewer services with memory than replicas asked), or ZVO_ENOMEM.
  int32_t PlaceReplicas(uint64_t size, const ReplicateConfig& config, int32_t local_id,
                        std::vector<BlockRef>* blocks);
  // A block of `size` in `segment`, evicting and reclaiming abandoned allocations when short of
  // room; empty when nothing more can go.
  BlockRef AllocateWithEviction(Segment& segment, uint64_t size, bool open_for_writes);
  // Brings a segment that passed its high watermark down to its low watermark. Waits for an
  // eviction under way and does nothing when that one brought the segment below the mark.
  void EvictIfAboveHighWatermark(Segment& segment);

  // -- background duties (the meta service runs them; handles run them lazily)
  // Reclaims abandoned allocations and evicts every segment above its high watermark.
  void RunDuties();
  // Reclaims abandoned allocations at most once per `interval` (cheap to call often).
  void MaybeReclaim();
  // One line of figures: services, objects, pending allocations, bytes used per tier.
  std::string Figures() const;

 private:
  const std::string name_;
  MetaSettings settings_;
  MetaCounters counters_;
  ObjectIndex index_;
  PendingWrites pending_;
  // Drops the replicas of `object` that live in detached segments (a new Object if some stay).
  static ObjectIndex::Visit ThinDetachedReplicas(ObjectPtr& object);

  std::mutex eviction_mutex_;  // one evicting thread per store; guards no data of its own
  std::atomic<uint64_t> next_reclaim_ms_{0};

  mutable std::shared_mutex services_mutex_;
  std::vector<ServiceSegments> services_;  // guarded by services_mutex_
  // guarded by services_mutex_; a copy of services_, replaced whole on every change
  std::shared_ptr<const std::vector<ServiceSegments>> services_view_ =
      std::make_shared<const std::vector<ServiceSegments>>();
  std::vector<int32_t> reserved_ids_;      // guarded by services_mutex_
};

// Store name -> meta, for every store this process uses.
class MetaRegistry {
 public:
  // The meta named `name`, created on first use.
  static std::shared_ptr<Meta> Get(const std::string& name);
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_META_H
