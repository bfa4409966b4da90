// meta_interface.h: everything a store handle asks of its meta, in plain records.
//
// A handle (a client of a store) holds memory and copies bytes; the meta decides where objects
// live, which keys exist, what may be evicted and which two-phase allocations are open. They
// meet only here. Locations are global addresses (global_address.h), meaningful in every
// process: the handle turns one into a pointer with MappedSegments::Translate and copies
// while it holds the grant's Hold, which keeps the bytes where they are.
//
// The embedded meta (`local://NAME`, meta.h) implements this interface in-process; a meta in
// another process is reached through the same calls.
#ifndef ZVO_STORE_META_INTERFACE_H
#define ZVO_STORE_META_INTERFACE_H

#include <zvo/zelvo_store.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote_options.h"
#include "segment_memory.h"

namespace qor::zvo::engine {

namespace xnet {
class RemoteRegion;
class Transport;
}  // namespace xnet

// Where a range of a global address lies for a copy: this process's memory (`data`), or a
// segment of another host, reached through the meta's transport at `offset` of `remote`.
struct Reach {
  uint8_t* data = nullptr;
  std::shared_ptr<xnet::RemoteRegion> remote;
  uint64_t offset = 0;
  std::shared_ptr<void> keep;  // keeps `data` mapped
  explicit operator bool() const { return data != nullptr || remote != nullptr; }
};

// Where one replica lives.
struct Location {
  uint64_t address = 0;  // global address of its first byte
  int32_t service_id = -1;
  zvo_media medium = ZVO_MEDIA_DRAM;
};

// Keeps the bytes a grant names in place (and, for a read, its object out of eviction's reach)
// until destroyed. Move-only; a read's hold costs no allocation.
class Hold {
 public:
  using Release = void (*)(void* target);
  Hold() = default;
  Hold(std::shared_ptr<void> target, Release release)
      : target_(std::move(target)), release_(release) {}
  Hold(Hold&& other) noexcept = default;
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      Reset();
      target_ = std::move(other.target_);
      release_ = other.release_;
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Reset(); }
  explicit operator bool() const { return target_ != nullptr; }
  void Reset() {
    if (target_ && release_ != nullptr) release_(target_.get());
    target_.reset();
  }
  // Gives up the target without releasing it: the caller releases it its own way.
  std::shared_ptr<void> Take() {
    release_ = nullptr;
    return std::move(target_);
  }

 private:
  std::shared_ptr<void> target_;
  Release release_ = nullptr;
};

// A read: the object's size and the replica nearest the reader. A grant with a hold keeps the
// bytes in place until the hold goes; a grant with a stamp instead (a meta in another process)
// keeps nothing, and the reader checks the block's stamp before and after its copy
// (block_stamp.h).
struct ReadGrant {
  uint64_t size = 0;
  Location location;
  Hold hold;
  uint64_t stamp = 0;  // 0: the hold keeps the bytes
  // Where the meta already found the block in this process's memory while it answered (its
  // first byte, kept mapped), so the copy need not look again; empty otherwise.
  Reach reach;
};

// Room placed for a one-step write: one location per replica. Only the meta that made it takes
// it back (Publish); dropping it unpublished frees the room.
struct WriteGrant {
  uint64_t size = 0;
  std::vector<Location> replicas;
  std::shared_ptr<void> reservation;
};

// What KeyInfo reports of an object; size 0 and no replicas for an absent key.
struct ObjectRecord {
  uint64_t size = 0;
  std::vector<Location> replicas;
};

// A repair the meta orders a client to make: copy the object `key` (its `size` and `stamp` as
// the meta knew it) from the replica at `source` into `target`, an allocation in the client's
// own segment that the meta made for this order alone. The client reports the result under
// `id` (ReportRepairs); only then does the block become a replica of the object.
struct RepairOrder {
  uint64_t id = 0;
  std::string key;
  uint64_t size = 0;
  uint64_t stamp = 0;
  Location source;
  uint64_t target = 0;
  uint64_t session = 0;  // which of the client's sessions the order came in (the client's count)
};

// The memory a service brings, one entry per tier it has.
struct ServiceTier {
  zvo_media medium = ZVO_MEDIA_DRAM;
  std::shared_ptr<SegmentMemory> memory;
};

class MetaInterface {
 public:
  virtual ~MetaInterface() = default;

  // -- memory
  // New memory for a segment of `capacity` bytes that this meta's peers can reach; null with a
  // reason in `why`.
  virtual std::shared_ptr<SegmentMemory> MakeSegment(uint64_t capacity, std::string* why) = 0;
  // This process's memory for [address, address + length) of a global address, or null when no
  // segment of the store holds the whole range. `keep` keeps the mapping for as long as the
  // caller holds it (a hold or a stamp check keeps the bytes meaningful, not the mapping).
  virtual uint8_t* Translate(uint64_t address, uint64_t length, std::shared_ptr<void>* keep) = 0;
  // Where [address, address + length) lies for a copy: Translate's memory, or (a meta whose
  // clients span hosts) a segment of another host. Empty when no segment holds the whole range.
  virtual Reach ReachRange(uint64_t address, uint64_t length) {
    Reach reach;
    reach.data = Translate(address, length, &reach.keep);
    return reach;
  }
  // True when [address, ...) lies in a live segment that this client cannot reach at all (another
  // host's, without a transport): a read answers ZVO_EFAULT rather than asking again.
  virtual bool Unreachable(uint64_t /*address*/) { return false; }
  // The transport that copies to and from other hosts go through (null: none), and how long
  // one batch of them may take.
  virtual std::shared_ptr<xnet::Transport> transport() { return nullptr; }
  virtual uint32_t transfer_timeout_ms() const { return 0; }
  // A write of this client through the transport timed out: its bytes may still land. The room
  // of every grant and pin of the current session is kept from being placed again until no
  // owner lands anything of that session any more (the session ends; the client joins again).
  // Grants and pins of that session are not handed back meanwhile. Nothing to do without a
  // transport.
  virtual void GiveUpSession() {}

  // -- services
  // Joins as a new service contributing `tiers` (none: a client without memory); answers 0 and
  // the service's id, a small integer unique in the store and never given twice while it lives.
  // `backend_id` is the client's name for itself, used in the topics of the KV-cache events its
  // objects cause.
  virtual int32_t Join(const std::vector<ServiceTier>& tiers, int32_t* service_id,
                       const std::string& backend_id) = 0;
  // Takes the service away: objects whose only copies lived in its segments leave, replicas
  // elsewhere stay, its unfinished allocations go. Bytes a transfer still uses stay mapped until
  // that transfer ends.
  virtual void Leave(int32_t service_id) = 0;

  // -- one-step writes: Place, copy into every replica, then Publish
  // Reserves one block of `size` bytes per replica as `config` asks, for an object that will be
  // published under `key` (its length sizes the room a shared segment keeps for it). Answers 0,
  // ZVO_EEXIST (the key is taken: nothing placed), ZVO_EINVAL
  // (replicaNum 0, preferred ids that repeat or do not number replicaNum), ZVO_ENODEV (an unknown
  // preferred id, or fewer services with memory than replicas asked), or ZVO_ENOMEM.
  virtual int32_t Place(const std::string& key, uint64_t size, const ReplicateConfig& config,
                        int32_t service_id, WriteGrant* grant) = 0;
  // Commits the copied grant under `key`: ZVO_EEXIST when the key was taken meanwhile,
  // ZVO_ENODEV when every replica's service left meanwhile (the caller may place again). An
  // object that Publish answered 0 for is not evicted by the eviction this publish starts.
  virtual int32_t Publish(const std::string& key, WriteGrant grant) = 0;

  // Place and Publish for a batch, one answer per entry (a meta in another process answers the
  // batch in one round trip). PublishEach takes grants[i] back for keys[i] whose grant was
  // placed (status 0); the others are skipped with ZVO_EINVAL.
  virtual std::vector<int32_t> PlaceEach(const std::vector<std::string>& keys,
                                         const std::vector<uint64_t>& sizes,
                                         const ReplicateConfig& config, int32_t service_id,
                                         std::vector<WriteGrant>* grants) {
    std::vector<int32_t> results(sizes.size(), ZVO_EINVAL);
    grants->assign(sizes.size(), WriteGrant());
    for (size_t i = 0; i < sizes.size() && i < keys.size(); ++i) {
      results[i] = Place(keys[i], sizes[i], config, service_id, &(*grants)[i]);
    }
    return results;
  }
  virtual std::vector<int32_t> PublishEach(const std::vector<std::string>& keys,
                                           std::vector<WriteGrant>* grants) {
    std::vector<int32_t> results(keys.size(), ZVO_EINVAL);
    for (size_t i = 0; i < keys.size() && i < grants->size(); ++i) {
      if ((*grants)[i].replicas.empty()) continue;
      results[i] = Publish(keys[i], std::move((*grants)[i]));
    }
    return results;
  }

  // -- reads
  // FindForRead for a batch, one answer per key.
  virtual std::vector<int32_t> FindEachForRead(const std::vector<std::string>& keys,
                                               int32_t service_id,
                                               std::vector<ReadGrant>* grants) {
    std::vector<int32_t> results(keys.size());
    grants->clear();
    grants->resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      results[i] = FindForRead(keys[i], service_id, &(*grants)[i]);
    }
    return results;
  }
  // Finds `key` and pins it for a read by `service_id` (its own replica first); ZVO_ENOENT when
  // absent. Counts as a use for eviction.
  virtual int32_t FindForRead(const std::string& key, int32_t service_id, ReadGrant* grant) = 0;
  // A reader found that the block `stamp` named no longer holds `key`: what the meta
  // remembered of it (a client's cache of earlier answers) must not answer again.
  virtual void Forget(const std::string& /*key*/, uint64_t /*stamp*/) {}
  virtual bool Contains(const std::string& key) = 0;
  // 1 or 0 per key, in key order.
  virtual std::vector<int32_t> ContainsEach(const std::vector<std::string>& keys) = 0;
  virtual std::vector<ObjectRecord> Describe(const std::vector<std::string>& keys) = 0;

  // -- removal and leases (one answer per key)
  // ZVO_ENOENT for an absent key, ZVO_EBUSY for a leased one.
  virtual std::vector<int32_t> Remove(const std::vector<std::string>& keys) = 0;
  // Removes every object that is not leased: 0 when all went, ZVO_EBUSY when leased ones stay.
  virtual int32_t RemoveAll() = 0;
  // Leases until now + ttl_ms (0: the meta's default lease); ZVO_ENOENT for an absent key.
  virtual std::vector<int32_t> AddLeases(const std::vector<std::string>& keys,
                                         uint64_t ttl_ms) = 0;
  virtual std::vector<int32_t> DropLeases(const std::vector<std::string>& keys) = 0;

  // -- two-phase writes
  // Opens one allocation per key (keys[i], sizes[i]) in the `medium` segment of `service_id`,
  // reclaimed unless finished within lease_ms (0: the meta's default); 0 for a key that could
  // not be allocated (committed or open already, no room, no such tier).
  virtual std::vector<uint64_t> Allocate(const std::vector<std::string>& keys,
                                         const std::vector<uint64_t>& sizes, int32_t service_id,
                                         zvo_media medium, uint64_t lease_ms) = 0;
  // Pins [address, address + length) for a copy: it must lie inside one live block of the
  // address's generation, and for a write inside an open allocation (which then cannot be
  // committed until the hold goes). ZVO_EFAULT otherwise.
  virtual int32_t PinRange(uint64_t address, uint64_t length, bool for_write, Hold* hold) = 0;
  // Lets a PinRange hold go after the copy and says whether it held all along: ZVO_OK, or an
  // error when the meta let go of the pin first (the client's session was dropped), after
  // which the bytes copied may be another object's. An in-process hold cannot be let go of.
  virtual int32_t Unpin(Hold* hold) {
    hold->Reset();
    return ZVO_OK;
  }
  // Commits (result 0) or frees (any other result) each key's allocation made by `service_id`:
  // 0, ZVO_ENOENT for a key without a live allocation of that service, ZVO_EEXIST when the key
  // was committed meanwhile. A commit waits for the copies writing into it to end.
  virtual std::vector<int32_t> Finish(const std::vector<std::string>& keys,
                                      const std::vector<int32_t>& results,
                                      int32_t service_id) = 0;

  // -- repair: copies the meta orders after a service was lost (only a meta service orders any)
  // Hands the orders meant for this client to `sink` (null: none any more), on the thread that
  // received them; sink must not block. Orders dropped on the floor are ordered again after
  // their deadline.
  virtual void SetRepairSink(std::function<void(std::vector<RepairOrder>)> /*sink*/) {}
  // False once the session `order` came in has ended: its target was given by a service (or a
  // term) this client no longer belongs to, which may have placed other objects there since,
  // so it must not be written.
  virtual bool RepairOrderCurrent(const RepairOrder& /*order*/) const { return true; }
  // Reports the result of each order (ids[i], results[i]; 0: the target holds the object's
  // bytes, copied and stamp-checked; anything else: the copy failed). One answer per id, as
  // Meta::CompleteRepair gives it.
  virtual std::vector<int32_t> ReportRepairs(const std::vector<uint64_t>& ids,
                                             const std::vector<int32_t>& /*results*/) {
    return std::vector<int32_t>(ids.size(), ZVO_ENOSYS);
  }
};

// The meta that `url` names, ready to join: `local://NAME` is the in-process store NAME,
// `tcp://HOST:PORT` a meta service. ZVO_EPROTONOSUPPORT (with the reason in `why`) for a scheme
// this build does not serve.
int32_t OpenMeta(const std::string& url, const RemoteOptions& options,
                 std::shared_ptr<MetaInterface>* meta, std::string* why);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_META_INTERFACE_H
