// meta.h: the embedded meta: one store's services and their segments' block tables, the object
// index, two-phase allocations, placement and replication, eviction, and the registry that maps
// store names to metas.
//
// Handles reach it only through MetaInterface (meta_interface.h). Every handle that joins a store
// becomes one service with a small id (the lowest free one) and up to one segment per tier. The
// meta decides where replicas go and evicts when a segment runs full; handles do the copies
// themselves, outside every lock. A meta lives while any handle or meta service holds it.
//
// Publishing (a put's commit and a two-phase finish alike) happens in Commit, under the
// services lock taken shared; a leaving service detaches its segments under the same lock taken
// exclusively and then sweeps the index. So an object is either published before the sweep
// (which thins it) or sees its segments detached (and drops those replicas) -- never neither.
#ifndef ZVO_STORE_META_H
#define ZVO_STORE_META_H

#include <zvo/zelvo_store.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "extent.h"
#include "lease_expiry.h"
#include "meta_interface.h"
#include "object_index.h"
#include "observe/change_feed.h"
#include "observe/meta_observer.h"
#include "pending_writes.h"
#include "segment.h"
#include "segment_scan.h"
#include "shared_directory.h"

namespace qor::zvo::engine {

// The longest lease AddLeases grants: one hour. Leases pin objects against eviction and
// removal; a bound keeps a forgotten (or hostile) lease from pinning memory for good.
constexpr uint64_t kMaxLeaseTtlMs = 3600ull * 1000;

// The meta's policy figures; a meta service's Setup replaces them, operations read them
// lock-free.
struct MetaSettings {
  std::atomic<uint32_t> evict_high_percent{90};
  std::atomic<uint32_t> evict_low_percent{80};
  std::atomic<uint64_t> lease_ttl_ms{5000};
  std::atomic<uint64_t> alloc_reclaim_ms{30000};
};

// One service's tiers, indexed by zvo_media (null: the service has no such tier).
struct ServiceSegments {
  int32_t id = -1;
  std::string backend_id;  // the client's own name for itself (LocalConfig backend_id)
  // Where the client runs, for operators (RecordServiceOrigin): the address its calls came
  // from ("ipv4:A.B.C.D:PORT"; empty: not a client over RPC) and its process when the service
  // identified it (a client of the service's host), else 0.
  std::string address;
  int32_t pid = 0;
  std::shared_ptr<Segment> tiers[2];

  const std::shared_ptr<Segment>& tier(zvo_media medium) const { return tiers[medium]; }
  // The tier that takes ordinary writes: DRAM when there is one, else the device tier.
  const std::shared_ptr<Segment>& write_tier() const {
    return tiers[ZVO_MEDIA_DRAM] ? tiers[ZVO_MEDIA_DRAM] : tiers[ZVO_MEDIA_DEVICE];
  }
};

// Repair's limits: how much one copier may have in flight (its own reads keep priority), how
// long an order may take before the meta takes its space back and orders again, and how often
// one object is tried before it is given up.
struct RepairSettings {
  std::atomic<uint32_t> orders_per_copier{4};
  std::atomic<uint64_t> bytes_per_copier{256ull << 20};
  std::atomic<uint64_t> order_ttl_ms{30000};
  std::atomic<uint32_t> max_attempts{5};
};

// The repair backlog now and the work done since start, for the metrics.
struct RepairFigures {
  uint64_t waiting_objects = 0;  // short of replicas, no copy ordered yet
  uint64_t waiting_bytes = 0;
  uint64_t in_flight_objects = 0;  // a copy ordered and not yet reported
  uint64_t in_flight_bytes = 0;
  uint64_t done = 0;    // replicas added
  uint64_t failed = 0;  // copies that failed, were refused or ran out of time
  uint64_t given_up = 0;  // objects left short after max_attempts failures
};

// Counters of the meta's work, for the periodic figures.
struct MetaCounters {
  std::atomic<uint64_t> evicted{0};
  std::atomic<uint64_t> reclaimed{0};
};

class Meta final : public MetaInterface {
 public:
  explicit Meta(std::string name);
  ~Meta() override;

  // ---- MetaInterface ----
  std::shared_ptr<SegmentMemory> MakeSegment(uint64_t capacity, std::string* why) override;
  uint8_t* Translate(uint64_t address, uint64_t length, std::shared_ptr<void>* keep) override;
  int32_t Join(const std::vector<ServiceTier>& tiers, int32_t* service_id,
               const std::string& backend_id) override;
  void Leave(int32_t service_id) override;
  // This meta no longer owns its store: another may lead it now and place objects where this
  // one's are. Every segment is detached, as if its service had left, so that nothing this meta
  // still does (freeing what it placed, clearing what it published, dropping sessions) writes to
  // a client's memory again. Irreversible; the index is left as it is. Once only: later calls
  // do nothing.
  void Relinquish();
  int32_t Place(const std::string& key, uint64_t size, const ReplicateConfig& config,
                int32_t service_id, WriteGrant* grant) override;
  int32_t Publish(const std::string& key, WriteGrant grant) override;
  int32_t FindForRead(const std::string& key, int32_t service_id, ReadGrant* grant) override;
  bool Contains(const std::string& key) override;
  std::vector<int32_t> ContainsEach(const std::vector<std::string>& keys) override;
  std::vector<ObjectRecord> Describe(const std::vector<std::string>& keys) override;
  std::vector<int32_t> Remove(const std::vector<std::string>& keys) override;
  int32_t RemoveAll() override;
  // Leases every key for `ttl_ms` from now (0: the configured default lease, capped at
  // kMaxLeaseTtlMs), never shortening a longer lease: 0 or ZVO_ENOENT per key. A TTL above
  // kMaxLeaseTtlMs (one hour) is refused: ZVO_EINVAL for every key, nothing leased. A leased
  // object's blocks leave the eviction order until its lease ends (lease_expiry.h); a renewal
  // costs one look-up and one atomic update per key.
  std::vector<int32_t> AddLeases(const std::vector<std::string>& keys, uint64_t ttl_ms) override;
  std::vector<int32_t> DropLeases(const std::vector<std::string>& keys) override;
  std::vector<uint64_t> Allocate(const std::vector<std::string>& keys,
                                 const std::vector<uint64_t>& sizes, int32_t service_id,
                                 zvo_media medium, uint64_t lease_ms) override;
  int32_t PinRange(uint64_t address, uint64_t length, bool for_write, Hold* hold) override;
  std::vector<int32_t> Finish(const std::vector<std::string>& keys,
                              const std::vector<int32_t>& results, int32_t service_id) override;

  // ---- extents (extent.h): room in a service's own segment that it fills without asking ----
  // Sets aside an extent in the write tier of service `service_id` for objects that occupy
  // `need` bytes each there (StampedLength of the object and its key), for a writer about to
  // fill `ahead` bytes (0: one object), sized by ExtentLength,
  // evicting as a placement does when there is no room as it is (and asking the segment's
  // extents back when eviction cannot make room). 0, ZVO_EINVAL (`need` is 0 or above
  // kExtentMaxBytes), ZVO_ENODEV (no such service, no write tier, or one not stamped) or
  // ZVO_ENOMEM. With `make_room` false (room asked for ahead of any object: the next extent of
  // a writer whose current one runs short), only room free as it is is taken, and nothing is
  // evicted for it: the object a publish just made would otherwise be the first to go.
  int32_t TakeExtent(int32_t service_id, uint64_t need, uint64_t ahead,
                     std::shared_ptr<Extent>* extent, bool make_room = true);
  // Publishes `key`, an object of `size` bytes copied at `offset` of `extent`, through the one
  // publish path: the range it occupies (StampedLength of `size` and the key) is claimed and
  // becomes its block, replicated once. ZVO_EINVAL, with nothing claimed, when that range is
  // not wholly unclaimed room of the extent; otherwise as Publish answers (ZVO_EEXIST frees the
  // range, ZVO_ENODEV when the service left).
  int32_t PublishInExtent(const std::string& key, uint64_t size, Extent& extent, uint64_t offset);

  // ---- the meta's own side (the meta service, figures, tests) ----
  const std::string& name() const { return name_; }
  MetaSettings& settings() { return settings_; }
  const ObjectIndex& index() const { return index_; }
  const PendingWrites& pending() const { return pending_; }
  LeaseExpiry& leases() { return leases_; }
  MetaCounters& counters() { return counters_; }
  // Copies the policy of a validated meta service configuration.
  void ApplyConfig(const zvo_meta_service_config_t& config);
  std::vector<ServiceSegments> Services() const;
  // The segment with id `segment_id`, or null.
  std::shared_ptr<Segment> FindSegment(uint32_t segment_id) const;
  // Publishes again the objects found in the segment `segment_id` (a segment that outlived the
  // meta that placed its blocks): each found block is taken back at its offset; a key found in
  // several segments with the same stamp gets one replica per segment. Answers how many objects
  // were published or gained a replica.
  size_t Recover(uint32_t segment_id, const std::vector<FoundObject>& found);
  // Files every object published in a stamped segment from now on in `directory` (null: stop);
  // the meta service does this for the clients on its host.
  void AttachDirectory(std::shared_ptr<SharedDirectory> directory);
  // Reclaims abandoned allocations, brings the blocks of objects whose lease ended back into
  // the eviction order, and evicts every segment above its high watermark.
  void RunDuties();
  // One line of figures: services, objects, pending allocations, bytes used per tier.
  std::string Figures() const;

  // ---- repair (meta_repair.cpp) ----
  // When a service leaves, every object it held a replica of that keeps at least one replica
  // and has fewer than its replica_num waits for repair. The meta orders one copy per object at
  // a time: it picks a target service as placement does (one with a write tier and no replica
  // of the object, most room first; an object's preferred services were a placement request
  // only), allocates the room in the target's segment as a two-phase allocation owned by the
  // target service (which pulls the bytes from a surviving replica: the copier is the target),
  // and hands the order to that service. Nothing is ordered until EnableRepair: an embedded
  // meta whose handles cannot take orders keeps its objects short, as before.
  //
  // Turns repair on; `wake` (may be empty) is called, outside the meta's locks, whenever new
  // orders wait to be taken. Setting it again waits for a call in progress to return, so a
  // caller that sets an empty one may go away afterwards.
  void EnableRepair(std::function<void()> wake);
  RepairSettings& repair_settings() { return repair_settings_; }
  // Orders new copies for objects waiting for repair, within each copier's limits. Cheap when
  // nothing waits; RunDuties calls it, and so do a leave and every reported copy. Answers how
  // many orders it made.
  size_t RunRepairs();
  // The orders meant for service `service_id` that it has not been handed yet (each order is
  // handed once; one lost on the way is ordered again after its deadline).
  std::vector<RepairOrder> TakeRepairOrders(int32_t service_id);
  // The copier `service_id` reports order `id` ended with `result` (0: copied). For a copied
  // order, its block becomes a replica when the object is still the one the order named (same
  // stamp), still short of replicas and not on the target's service already, and the target
  // still serves: 0. Otherwise the block is freed: ZVO_ENOENT for an order that is not this
  // service's (or not any more: it ran out of time, or its service left), ZVO_EEXIST when the
  // object was removed or replaced meanwhile or needs the replica no more, ZVO_ENODEV when the
  // target left. A failed copy frees the block and answers 0; the object is tried again.
  int32_t CompleteRepair(uint64_t id, int32_t service_id, int32_t result);
  RepairFigures repair_figures() const;

  // ---- observation (metrics, KV-cache events) ----
  // Makes `observer` the one that sees this meta's changes; it first hears OnJoined for every
  // service already there. Observers are kept alive until the meta goes, so a call that loaded
  // the pointer just before a detach still lands on a live object.
  void AttachObserver(std::shared_ptr<MetaObserver> observer);
  // Stops calls to `observer` if it is the attached one.
  void DetachObserver(const MetaObserver* observer);
  // Calls visit(object) for every committed object, one index shard at a time.
  void VisitObjects(const std::function<void(const Object&)>& visit);
  // The same with each object's key, under its shard's mutex (visit must not call back into
  // the meta): a snapshot that, taken after a feed is attached, misses no change (change_feed.h).
  void VisitKeyedObjects(const std::function<void(const std::string&, const Object&)>& visit);

  // ---- standbys (ha/change_journal.h, ha/change_mirror.h) ----
  // Makes `feed` (null: none) the one that hears of every publish, removal and lease change.
  // Kept alive until the meta goes, as observers are.
  void AttachChangeFeed(std::shared_ptr<ChangeFeed> feed);
  // Where a successor finds the leases of its predecessor's term: `lease_end(key, stamp)` answers
  // when the lease of that object ends (NowMs() time; 0: none). Recover gives every object it
  // publishes again the lease the lookup answers, if that has not ended. Set before clients join;
  // empty: none (a lookup runs under no lock of the meta's).
  using LeaseLookup = std::function<uint64_t(const std::string& key, uint64_t stamp)>;
  void InheritLeases(LeaseLookup lease_end);

  // ---- introspection for operators (meta_inspect.cpp): reads, and one eviction on demand ----
  struct TierView {
    zvo_media medium = ZVO_MEDIA_DRAM;
    uint32_t segment_id = 0;
    uint64_t capacity = 0;
    uint64_t used = 0;        // bytes allocated: objects and open allocations
    uint64_t objects = 0;     // replicas held here
    uint64_t bytes = 0;       // their sizes
    uint8_t* base = nullptr;  // where this process maps it (to tell which memory it is)
    bool stamped = false;     // memory another process made (shared, or of another host)
  };
  struct ServiceView {
    int32_t id = -1;
    std::string backend_id;
    std::string address;  // see ServiceSegments::address and pid
    int32_t pid = 0;
    std::vector<TierView> tiers;
  };
  struct StoreView {
    uint64_t objects = 0;
    uint64_t bytes = 0;  // of the objects, one replica each
    uint64_t leased = 0;
    uint64_t pending_allocations = 0;
    uint64_t evicted = 0;
    uint64_t reclaimed = 0;
    std::vector<ServiceView> services;  // by id
  };
  struct KeyView {
    uint64_t size = 0;
    std::vector<Location> replicas;
    uint64_t lease_left_ms = 0;  // 0: not leased
    uint32_t transfers = 0;      // copies in progress
  };
  // Notes where service `id` runs, as the RPC layer found it when the service joined: the
  // peer `address` of its calls and, when the service identified the process, its `pid` (else
  // 0). Shown to operators only; nothing of the meta's own work reads it. No effect when no
  // service has the id.
  void RecordServiceOrigin(int32_t id, const std::string& address, int32_t pid);
  // The store now: one walk over the index (consistent per shard, not as a whole).
  StoreView Inspect();
  // Up to `limit` committed keys starting with `prefix`, in byte order; `matched` (if given)
  // gets how many keys start with it.
  std::vector<std::string> ListKeys(const std::string& prefix, size_t limit, size_t* matched);
  // False when `key` holds no committed object.
  bool InspectKey(const std::string& key, KeyView* view);
  // Evicts least recently used objects that are neither leased nor being read from every
  // segment until it is at most `percent` full (0 to 100); answers how many objects went.
  size_t EvictDownTo(uint32_t percent);

 private:
  MetaObserver* observer() const { return observer_.load(std::memory_order_acquire); }
  ChangeFeed* feed() const { return feed_.load(std::memory_order_acquire); }

  // The one publish path: `blocks` (copied, sealed) become the object `key`. Replicas whose
  // service left meanwhile are dropped; ZVO_ENODEV when none is left, ZVO_EEXIST when the key
  // is taken. Runs the watermark eviction of every replica's segment, sparing the new object.
  // `replica_num` is the count the object was put with (repair brings it back up to it).
  int32_t Commit(const std::string& key, uint64_t size, std::vector<BlockRef> blocks,
                 uint32_t replica_num);
  // A block of `size` in `segment`, reclaiming abandoned allocations and evicting when short of
  // room; empty when nothing more can go.
  BlockRef AllocateWithEviction(Segment& segment, uint64_t size, bool open_for_writes,
                                uint32_t key_bytes);
  // The one way room is made in `segment`: runs `place` (which answers whether it placed what
  // needs `length` bytes), reclaiming abandoned allocations, evicting and bringing back objects
  // whose lease ended until it succeeds; when nothing more can go, the segment's extents are
  // asked back (their owners return them). Answers what `place` last answered.
  bool PlaceWithEviction(Segment& segment, uint64_t length, const std::function<bool()>& place);
  // Brings a segment above its high watermark down to its low one. Neither `spare` nor the
  // object published last in the segment is evicted: a put that answered 0 stays readable until
  // a later put needs its room.
  void EvictIfAboveHighWatermark(Segment& segment, const Object* spare);
  // Evicts least recently used objects with a replica in `segment` until done() holds or no
  // candidate is left, sparing `spare` and, with `spare_newest`, the segment's newest object;
  // the caller holds segment.eviction_mutex(). Returns how many went.
  size_t Evict(Segment& segment, const Object* spare, bool spare_newest,
               const std::function<bool()>& done);
  // Takes the blocks of an object that left the index off their eviction lists.
  void Retire(const Object& object);
  // Files `object` (published under `key`) in the shared directory, if there is one and its
  // first replica is stamped.
  void FileInDirectory(const std::string& key, Object* object);
  // Reclaims abandoned allocations at most once per short period (cheap to call often).
  void MaybeReclaim();
  // Drops the replicas of `object` that live in detached segments: a new Object if some stay,
  // the old one handed to `replaced` (it must not be freed under the index's lock).
  ObjectIndex::Visit ThinDetachedReplicas(ObjectPtr& object, std::vector<ObjectPtr>* replaced);
  // The one builder of an object that takes the place of `object` in the index with other
  // replicas (a service left, recovery found another copy): the same size, stamp, directory
  // slot and lease, and, when it has a lease, an expiry entry of its own (the old object's
  // entry dies with it). Safe under an index shard's mutex.
  ObjectPtr Successor(const Object& object, std::vector<BlockRef> replicas);
  // Brings back at most `limit` objects whose lease ended (LeaseExpiry::Expire).
  size_t ExpireLeases(size_t limit);
  std::shared_ptr<const std::vector<ServiceSegments>> ServicesView() const;

  // ---- repair (meta_repair.cpp) ----
  // An object short of replicas, waiting for its next copy to be ordered.
  struct RepairWanted {
    uint64_t size = 0;
    uint32_t attempts = 0;  // copies of it that failed so far
  };
  // One ordered copy: its block (open for writes, in the copier's own segment) is the order's
  // target until reported or dropped.
  struct RepairJob {
    RepairOrder order;
    int32_t copier = -1;  // the service that owns the allocation and copies; its session's epoch
    BlockRef block;
    uint64_t expires_ms = 0;
    uint32_t attempts = 0;
    bool handed = false;  // taken by TakeRepairOrders
  };
  // Files `keys` (with their sizes) as waiting for repair, and drops the orders that the
  // service `left` was to copy (their space goes with its segments) or to copy from, filing
  // their objects again.
  void WantRepairs(const std::vector<std::pair<std::string, uint64_t>>& keys, int32_t left);
  // An order that will not be reported (failed, refused, out of time): its object waits again
  // unless it failed max_attempts times. Requires repair_mutex_.
  void RequeueLocked(RepairJob& job, bool failed);
  // Orders that passed their deadline go, their objects wait again. Requires repair_mutex_.
  void ExpireRepairsLocked(uint64_t now_ms);
  // Adds `job`'s block as a replica of its object when it is still the same object: 0 or
  // CompleteRepair's refusal.
  int32_t AddRepairedReplica(RepairJob& job);
  // Calls the wake of EnableRepair.
  void WakeRepairTakers();

  const std::string name_;
  MetaSettings settings_;
  MetaCounters counters_;
  ObjectIndex index_;
  PendingWrites pending_;
  LeaseExpiry leases_;
  std::atomic<uint64_t> next_reclaim_ms_{0};
  std::atomic<uint64_t> next_stamp_;
  std::shared_ptr<SharedDirectory> directory_;  // read and replaced with std::atomic_load/store
  std::atomic<MetaObserver*> observer_{nullptr};
  std::atomic<ChangeFeed*> feed_{nullptr};

  RepairSettings repair_settings_;
  std::atomic<bool> repair_enabled_{false};
  std::atomic<uint64_t> repairs_done_{0};
  std::atomic<uint64_t> repairs_failed_{0};
  std::atomic<uint64_t> repairs_given_up_{0};
  // Taken before the services lock (shared), index shards and segments, never after them.
  mutable std::mutex repair_mutex_;
  std::map<std::string, RepairWanted> repair_wanted_;            // guarded by repair_mutex_
  std::unordered_map<uint64_t, RepairJob> repair_jobs_;          // guarded by repair_mutex_
  std::unordered_map<std::string, uint64_t> repair_job_of_key_;  // guarded by repair_mutex_
  uint64_t next_repair_id_ = 1;                                  // guarded by repair_mutex_
  std::mutex repair_wake_mutex_;  // held while the wake runs; a leaf but for what wake takes
  std::function<void()> repair_wake_;  // guarded by repair_wake_mutex_
  std::mutex observers_mutex_;
  std::vector<std::shared_ptr<MetaObserver>> observers_;  // guarded by observers_mutex_
  std::vector<std::shared_ptr<ChangeFeed>> feeds_;        // guarded by observers_mutex_
  LeaseLookup inherited_leases_;                          // guarded by observers_mutex_

  mutable std::shared_mutex services_mutex_;
  std::vector<ServiceSegments> services_;  // guarded by services_mutex_
  int32_t next_service_id_ = 0;            // guarded by services_mutex_; the next id to give
  bool relinquished_ = false;              // guarded by services_mutex_
  // guarded by services_mutex_; a copy of services_, replaced whole on every change, so the
  // hot paths read the list without copying it
  std::shared_ptr<const std::vector<ServiceSegments>> services_view_ =
      std::make_shared<const std::vector<ServiceSegments>>();
};

// Store name -> meta, for every store this process uses.
class MetaRegistry {
 public:
  // The meta named `name`, created on first use.
  static std::shared_ptr<Meta> Get(const std::string& name);
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_META_H
