// store_handle.cpp: ZelvoStore and its Impl: one client of a store, the operations of the
// interface header.
//
// A handle is one local service of its store (see meta.h). Every operation enters through an
// OpGuard, which counts it in flight and turns it away with ZVO_ESHUTDOWN unless the handle is
// running; Close stops new entries, waits for the count to drain, and only then takes the
// service away. Copies happen outside every lock: an operation pins what it copies from (an
// object through its transfer count, a block through its reference) and copies with one memcpy
// per contiguous piece.
//
// Choices where the interface leaves room:
//  * Remove, RemoveAll and eviction take an object out of the index even while a transfer reads
//    it; its memory goes back when the transfer ends. Only a lease makes removal answer
//    ZVO_EBUSY. RemoveAll removes every object that is not leased and answers 0 when all went,
//    ZVO_EBUSY when leased ones stayed; unfinished two-phase allocations are not objects and
//    stay until finished or reclaimed.
//  * Ordinary writes (Put, PutFrom and their forms) go to a service's DRAM tier, or to its device
//    tier when it has no DRAM; BatchAlloc names the tier itself and always uses the calling
//    handle's own segment.
//  * Init with init_bm false joins as a service without segments: it reads and writes through
//    the others and holds no replica.
//  * BatchWriteFinish answers 0 for a non-zero result (the allocation was freed as asked),
//    ZVO_ENOENT for a key without a live allocation (never allocated, finished already, or
//    reclaimed after its lease), ZVO_EEXIST when the key was committed meanwhile. The
//    allocation's lease covers the write only; the committed object is not leased.
//  * Registered regions belong to the handle's current run: Close forgets them.
//  * KeyInfo's flag and Init's device_id are accepted and not used.
#include <zvo/zelvo_store.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "clock.h"
#include "local_settings.h"
#include "logging.h"
#include "meta.h"
#include "object.h"
#include "registered_regions.h"
#include "segment.h"
#include "tracer.h"

namespace qor::zvo {

using engine::BlockRef;
using engine::Meta;
using engine::NowMs;
using engine::Object;
using engine::ObjectIndex;
using engine::ObjectPtr;
using engine::PendingWrite;
using engine::PinnedObject;
using engine::Segment;
using engine::ServiceSegments;

namespace {

bool IsReadDirection(int32_t direct) {
  return direct == XMEM_BM_COPY_STORE_TO_DEVICE || direct == XMEM_BM_COPY_STORE_TO_HOST;
}
bool IsWriteDirection(int32_t direct) {
  return direct == XMEM_BM_COPY_DEVICE_TO_STORE || direct == XMEM_BM_COPY_HOST_TO_STORE;
}

// One contiguous piece of caller memory.
struct Piece {
  uint8_t* data;
  uint64_t size;
};

// Sum of the pieces' sizes; false on overflow.
bool TotalSize(const std::vector<Piece>& pieces, uint64_t* total) {
  uint64_t sum = 0;
  for (const Piece& piece : pieces) {
    if (piece.size > UINT64_MAX - sum) return false;
    sum += piece.size;
  }
  *total = sum;
  return true;
}

// The code of the first failure in key order, or 0.
int32_t FirstFailure(const std::vector<int32_t>& results) {
  for (int32_t result : results) {
    if (result != ZVO_OK) return result;
  }
  return ZVO_OK;
}

}  // namespace

class ZelvoStore::Impl {
 public:
  enum State : int { kFresh, kRunning, kClosing, kClosed };

  // Counts an operation in flight for its lifetime; false (and not counted) unless running.
  class OpGuard {
   public:
    explicit OpGuard(Impl* impl) : impl_(impl) {
      impl_->in_flight_.fetch_add(1, std::memory_order_seq_cst);
      active_ = impl_->state_.load(std::memory_order_seq_cst) == kRunning;
      if (!active_) impl_->LeaveOperation();
    }
    ~OpGuard() {
      if (active_) impl_->LeaveOperation();
    }
    OpGuard(const OpGuard&) = delete;
    OpGuard& operator=(const OpGuard&) = delete;
    explicit operator bool() const { return active_; }

   private:
    Impl* impl_;
    bool active_;
  };

  ~Impl() {
    if (state_.load() == kRunning) Close();
  }

  // ---- lifecycle -----------------------------------------------------------------------------

  int32_t Setup(const local_config& config) {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    engine::LocalSettings parsed;
    std::string why;
    const int32_t status = engine::ParseLocalConfig(config, &parsed, &why);
    if (status != ZVO_OK) {
      engine::Logger().error("Setup refused: {}", why);
      return status;
    }
    if (parsed.has_log_level) engine::SetLogLevel(parsed.log_level);
    settings_ = std::move(parsed);
    return ZVO_OK;
  }

  int32_t Init(uint32_t device_id, bool init_bm) {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (state_.load() == kRunning) return ZVO_EBUSY;
    std::string name;
    std::string scheme;
    if (!engine::LocalStoreName(settings_.meta_url, &name, &scheme)) {
      engine::Logger().error("Init: meta_service_url '{}': scheme '{}' is not served by this "
                             "build (use local://NAME)",
                             settings_.meta_url, scheme);
      return ZVO_EPROTONOSUPPORT;
    }
    std::shared_ptr<Meta> meta = engine::MetaRegistry::Get(name);
    const int32_t id = meta->ReserveServiceId();
    ServiceSegments service;
    service.id = id;
    if (init_bm) {
      const std::pair<zvo_media, uint64_t> tiers[] = {{ZVO_MEDIA_DRAM, settings_.dram_bytes},
                                                      {ZVO_MEDIA_DEVICE, settings_.hbm_bytes}};
      for (const auto& [medium, bytes] : tiers) {
        if (bytes == 0) continue;
        std::string why;
        service.tiers[medium] = Segment::Create(bytes, medium, id, &why);
        if (!service.tiers[medium]) {
          meta->ReleaseServiceId(id);
          engine::Logger().error("Init: {}", why);
          return ZVO_ENOMEM;
        }
      }
    }
    meta->AddService(service);
    meta_ = std::move(meta);
    service_ = std::move(service);
    device_id_ = device_id;
    engine::Logger().debug("store {}: service {} joined (device {}, dram {} bytes, device tier "
                           "{} bytes)",
                           name, id, device_id, settings_.dram_bytes, settings_.hbm_bytes);
    state_.store(kRunning, std::memory_order_seq_cst);
    return ZVO_OK;
  }

  int32_t Close() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (state_.load() != kRunning) return ZVO_ESHUTDOWN;
    state_.store(kClosing, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> drain(drain_mutex_);
      drained_.wait(drain, [this] { return in_flight_.load(std::memory_order_seq_cst) == 0; });
    }
    meta_->RemoveService(service_.id);
    meta_.reset();
    service_ = ServiceSegments();
    regions_.Clear();
    state_.store(kClosed, std::memory_order_seq_cst);
    const std::string figures = engine::TracerReport();
    if (!figures.empty()) engine::Logger().info("trace figures at close:\n{}", figures);
    return ZVO_OK;
  }

  int32_t GetLocalServiceId(uint32_t& id) {
    OpGuard guard(this);
    if (!guard) return ZVO_ESHUTDOWN;
    id = static_cast<uint32_t>(service_.id);
    return ZVO_OK;
  }

  // ---- registered buffers --------------------------------------------------------------------

  int32_t RegisterBuffer(uint64_t ptr, uint64_t size) {
    OpGuard guard(this);
    if (!guard) return ZVO_ESHUTDOWN;
    return regions_.Add(ptr, size);
  }

  int32_t UnRegisterBuffer(uint64_t ptr, uint64_t size) {
    OpGuard guard(this);
    if (!guard) return ZVO_ESHUTDOWN;
    return regions_.Remove(ptr, size);
  }

  // ---- writes --------------------------------------------------------------------------------

  // Stores the concatenation of `pieces` under `key`.
  int32_t PutPieces(const std::string& key, const std::vector<Piece>& pieces,
                    const ReplicateConfig& config) {
    uint64_t total = 0;
    if (!TotalSize(pieces, &total)) return ZVO_EINVAL;
    ObjectIndex& index = meta_->index();
    // Objects are immutable: refuse before placing and copying anything.
    if (index.Contains(key)) return ZVO_EEXIST;
    for (int attempt = 0;; ++attempt) {
      std::vector<BlockRef> blocks;
      const int32_t placed = meta_->PlaceReplicas(total, config, service_.id, &blocks);
      if (placed != ZVO_OK) return placed;
      for (const BlockRef& block : blocks) {
        uint8_t* to = block.data();
        for (const Piece& piece : pieces) {
          if (piece.size == 0) continue;
          std::memcpy(to, piece.data, piece.size);
          to += piece.size;
        }
      }
      auto object = std::make_shared<Object>();
      object->size = total;
      object->replicas = engine::ReplicaList(std::move(blocks));
      const Object* published = object.get();
      const int32_t inserted = index.Insert(key, object);
      if (inserted != ZVO_OK) return inserted;
      // A service that left while we copied may have held every replica: place again, once.
      if (!meta_->SettleAfterPublish(key, published)) {
        if (attempt == 0) continue;
        return ZVO_ENODEV;
      }
      for (const BlockRef& block : object->replicas) {
        meta_->EvictIfAboveHighWatermark(*block.segment());
      }
      return ZVO_OK;
    }
  }

  int32_t PutFromCaller(const std::string& key, const std::vector<void*>& ptrs,
                        const std::vector<uint64_t>& sizes, int32_t direct,
                        const ReplicateConfig& config) {
    if (ptrs.size() != sizes.size() || !IsWriteDirection(direct)) return ZVO_EINVAL;
    std::vector<Piece> pieces;
    pieces.reserve(ptrs.size());
    for (size_t i = 0; i < ptrs.size(); ++i) {
      const uint64_t address = reinterpret_cast<uint64_t>(ptrs[i]);
      if (!regions_.Covers(address, sizes[i])) return ZVO_EFAULT;
      pieces.push_back({static_cast<uint8_t*>(ptrs[i]), sizes[i]});
    }
    return PutPieces(key, pieces, config);
  }

  int32_t PutBuffer(const std::string& key, const zvo_buffer& buffer,
                    const ReplicateConfig& config) {
    if (buffer.version != ZVO_BUFFER_VERSION) return ZVO_EINVAL;
    if (buffer.addr == nullptr && buffer.len != 0) return ZVO_EINVAL;
    return PutPieces(key, {{static_cast<uint8_t*>(buffer.addr), buffer.len}}, config);
  }

  // ---- reads ---------------------------------------------------------------------------------

  // The replica nearest to this handle: its own service's when it has one.
  const BlockRef& NearestReplica(const Object& object) const {
    for (const BlockRef& replica : object.replicas) {
      if (replica.segment()->service_id() == service_.id) return replica;
    }
    return object.replicas.front();
  }

  zvo_buffer GetBuffer(const std::string& key) {
    zvo_buffer buffer;
    PinnedObject object = meta_->index().FindAndPin(key);
    if (!object) return buffer;
    uint8_t* data = new (std::nothrow) uint8_t[object->size];
    if (data == nullptr) {
      engine::Logger().error("Get: no memory for a block of {} bytes", object->size);
      return buffer;
    }
    std::memcpy(data, NearestReplica(*object).data(), object->size);
    buffer.addr = data;
    buffer.len = object->size;
    return buffer;
  }

  // Copies the object into the pieces, back to back; their sizes must add up to its size
  // (`exact`) or at least to it (a single buffer larger than the object).
  int32_t GetIntoCaller(const std::string& key, const std::vector<void*>& ptrs,
                        const std::vector<uint64_t>& sizes, int32_t direct, bool exact) {
    if (ptrs.size() != sizes.size() || !IsReadDirection(direct)) return ZVO_EINVAL;
    std::vector<Piece> pieces;
    pieces.reserve(ptrs.size());
    for (size_t i = 0; i < ptrs.size(); ++i) {
      const uint64_t address = reinterpret_cast<uint64_t>(ptrs[i]);
      if (!regions_.Covers(address, sizes[i])) return ZVO_EFAULT;
      pieces.push_back({static_cast<uint8_t*>(ptrs[i]), sizes[i]});
    }
    uint64_t total = 0;
    if (!TotalSize(pieces, &total)) return ZVO_EINVAL;
    PinnedObject object = meta_->index().FindAndPin(key);
    if (!object) return ZVO_ENOENT;
    if (exact ? total != object->size : total < object->size) return ZVO_EINVAL;
    const uint8_t* from = NearestReplica(*object).data();
    uint64_t left = object->size;
    for (const Piece& piece : pieces) {
      const uint64_t n = std::min(piece.size, left);
      if (n == 0) continue;
      std::memcpy(piece.data, from, n);
      from += n;
      left -= n;
    }
    return ZVO_OK;
  }

  // ---- key management ------------------------------------------------------------------------

  int32_t RemoveAll() {
    const uint64_t now = NowMs();
    size_t kept = 0;
    meta_->index().ForEach([&](const std::string&, ObjectPtr& object) {
      if (object->leased(now)) {
        ++kept;
        return ObjectIndex::Visit::kKeep;
      }
      return ObjectIndex::Visit::kErase;
    });
    return kept == 0 ? ZVO_OK : ZVO_EBUSY;
  }

  KeyInfo Info(const std::string& key) {
    ObjectPtr object = meta_->index().Find(key);
    if (!object) return KeyInfo();
    std::vector<int32_t> locations;
    std::vector<int32_t> types;
    std::vector<uint64_t> addresses;
    for (const BlockRef& replica : object->replicas) {
      locations.push_back(replica.segment()->service_id());
      types.push_back(replica.segment()->medium());
      addresses.push_back(replica.address());
    }
    return KeyInfo(object->size, static_cast<uint32_t>(object->replicas.size()),
                   std::move(locations), std::move(types), std::move(addresses));
  }

  std::vector<int32_t> AddLeases(const std::vector<std::string>& keys, uint64_t ttl_ms) {
    if (ttl_ms == 0) ttl_ms = meta_->settings().lease_ttl_ms.load(std::memory_order_relaxed);
    const uint64_t until = engine::SaturatingAdd(NowMs(), ttl_ms);
    std::vector<int32_t> results;
    results.reserve(keys.size());
    for (const std::string& key : keys) results.push_back(meta_->index().AddLease(key, until));
    return results;
  }

  // ---- two-phase writes ----------------------------------------------------------------------

  std::vector<uint64_t> Alloc(const std::vector<std::string>& keys,
                              const std::vector<uint64_t>& sizes, uint16_t media,
                              uint64_t lease_ms) {
    std::vector<uint64_t> addresses(keys.size(), 0);
    if (media > ZVO_MEDIA_DRAM) return addresses;
    const std::shared_ptr<Segment>& segment = service_.tier(static_cast<zvo_media>(media));
    if (!segment) return addresses;
    meta_->MaybeReclaim();
    if (lease_ms == 0) lease_ms = meta_->settings().alloc_reclaim_ms.load(std::memory_order_relaxed);
    for (size_t i = 0; i < keys.size() && i < sizes.size(); ++i) {
      if (meta_->index().Contains(keys[i])) continue;
      BlockRef block = meta_->AllocateWithEviction(*segment, sizes[i], true);
      if (!block) continue;
      const uint64_t now = NowMs();
      const uint64_t address = block.address();
      PendingWrite write{std::move(block), engine::SaturatingAdd(now, lease_ms)};
      if (meta_->pending().Add(keys[i], std::move(write), now)) addresses[i] = address;
    }
    return addresses;
  }

  int32_t Copy(const std::vector<void*>& gva_ptrs, const std::vector<void*>& buffer_ptrs,
               const std::vector<uint64_t>& sizes, int32_t direct) {
    if (gva_ptrs.size() != buffer_ptrs.size() || gva_ptrs.size() != sizes.size()) {
      return ZVO_EINVAL;
    }
    const bool writes = IsWriteDirection(direct);
    if (!writes && !IsReadDirection(direct)) return ZVO_EINVAL;
    // Every range is checked, and its block pinned, before the first byte moves.
    std::vector<BlockRef> pinned;
    pinned.reserve(gva_ptrs.size());
    for (size_t i = 0; i < gva_ptrs.size(); ++i) {
      const uint64_t gva = reinterpret_cast<uint64_t>(gva_ptrs[i]);
      if (!regions_.Covers(reinterpret_cast<uint64_t>(buffer_ptrs[i]), sizes[i])) {
        return ZVO_EFAULT;
      }
      std::shared_ptr<Segment> segment = meta_->SegmentContaining(gva);
      BlockRef block = segment ? segment->FindBlock(gva, sizes[i]) : BlockRef();
      // Committed objects are immutable: only unfinished allocations take writes.
      if (!block || (writes && !block.open_for_writes())) return ZVO_EFAULT;
      pinned.push_back(std::move(block));
    }
    for (size_t i = 0; i < gva_ptrs.size(); ++i) {
      if (sizes[i] == 0) continue;
      if (writes) {
        std::memcpy(gva_ptrs[i], buffer_ptrs[i], sizes[i]);
      } else {
        std::memcpy(buffer_ptrs[i], gva_ptrs[i], sizes[i]);
      }
    }
    return ZVO_OK;
  }

  int32_t Finish(const std::string& key, int32_t result) {
    PendingWrite write;
    if (!meta_->pending().Take(key, NowMs(), &write)) return ZVO_ENOENT;
    if (result != ZVO_OK) return ZVO_OK;  // the allocation goes with `write`
    write.block.Seal();
    auto object = std::make_shared<Object>();
    object->size = write.block.length();
    object->replicas = engine::ReplicaList({write.block});
    Segment& segment = *write.block.segment();
    const Object* published = object.get();
    const int32_t inserted = meta_->index().Insert(key, object);  // `published` stays alive
    if (inserted != ZVO_OK) return inserted;
    if (!meta_->SettleAfterPublish(key, published)) return ZVO_ENOENT;
    meta_->EvictIfAboveHighWatermark(segment);
    return ZVO_OK;
  }

  Meta& meta() { return *meta_; }

 private:
  void LeaveOperation() {
    if (in_flight_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        state_.load(std::memory_order_seq_cst) == kClosing) {
      std::lock_guard<std::mutex> lock(drain_mutex_);
      drained_.notify_all();
    }
  }

  std::mutex lifecycle_mutex_;    // serialises Setup, Init and Close
  engine::LocalSettings settings_;  // guarded by lifecycle_mutex_
  std::atomic<int> state_{kFresh};
  std::atomic<uint64_t> in_flight_{0};
  std::mutex drain_mutex_;  // pairs with drained_
  std::condition_variable drained_;
  // Set by Init before state_ becomes kRunning and cleared by Close after the operations have
  // drained, so operations admitted by an OpGuard read them without a lock.
  std::shared_ptr<Meta> meta_;
  ServiceSegments service_;
  uint32_t device_id_ = 0;
  engine::RegisteredRegions regions_;  // thread-safe by itself
};

// ---- ZelvoStore ------------------------------------------------------------------------------

using Guard = ZelvoStore::Impl::OpGuard;

namespace {

// One answer per key for the batch operations: answer(i) for each of the first `covered` keys
// (those with an entry in every parallel list), ZVO_EINVAL for a key left without one, and
// ZVO_ESHUTDOWN for every key when the handle is not running.
template <typename Answer>
std::vector<int32_t> AnswerPerKey(const Guard& guard, size_t keys, size_t covered,
                                  Answer answer) {
  std::vector<int32_t> results(keys, guard ? ZVO_EINVAL : ZVO_ESHUTDOWN);
  if (!guard) return results;
  for (size_t i = 0; i < std::min(keys, covered); ++i) results[i] = answer(i);
  return results;
}

}  // namespace

ZelvoStore::ZelvoStore() : impl_(new Impl()) {}

ZelvoStore::~ZelvoStore() { delete impl_; }

int32_t ZelvoStore::Setup(const local_config& config) { return impl_->Setup(config); }

int32_t ZelvoStore::Init(uint32_t device_id, bool init_bm) {
  return impl_->Init(device_id, init_bm);
}

int32_t ZelvoStore::Close() { return impl_->Close(); }

int32_t ZelvoStore::GetLocalServiceId(uint32_t& id) { return impl_->GetLocalServiceId(id); }

int32_t ZelvoStore::RegisterBuffer(uint64_t buffer_ptr, uint64_t size) {
  return impl_->RegisterBuffer(buffer_ptr, size);
}

int32_t ZelvoStore::UnRegisterBuffer(uint64_t buffer_ptr, uint64_t size) {
  return impl_->UnRegisterBuffer(buffer_ptr, size);
}

int32_t ZelvoStore::GetInto(const std::string& key, uint64_t buffer_ptr, uint64_t size,
                            xmem_bm_copy_type direct) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->GetIntoCaller(key, {reinterpret_cast<void*>(buffer_ptr)}, {size}, direct,
                              false);
}

std::vector<int32_t> ZelvoStore::BatchGetInto(const std::vector<std::string>& keys,
                                              const std::vector<void*>& buffer_ptrs,
                                              const std::vector<uint64_t>& sizes,
                                              xmem_bm_copy_type direct) {
  Guard guard(impl_);
  const size_t covered = std::min(buffer_ptrs.size(), sizes.size());
  return AnswerPerKey(guard, keys.size(), covered, [&](size_t i) {
    return impl_->GetIntoCaller(keys[i], {buffer_ptrs[i]}, {sizes[i]}, direct, false);
  });
}

int32_t ZelvoStore::GetIntoLayers(const std::string& key, const std::vector<void*>& buffer_ptrs,
                                  const std::vector<uint64_t>& sizes,
                                  xmem_bm_copy_type direct) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->GetIntoCaller(key, buffer_ptrs, sizes, direct, true);
}

std::vector<int32_t> ZelvoStore::BatchGetIntoLayers(
    const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& buffer_ptrs,
    const std::vector<std::vector<uint64_t>>& sizes, xmem_bm_copy_type direct) {
  Guard guard(impl_);
  const size_t covered = std::min(buffer_ptrs.size(), sizes.size());
  return AnswerPerKey(guard, keys.size(), covered, [&](size_t i) {
    return impl_->GetIntoCaller(keys[i], buffer_ptrs[i], sizes[i], direct, true);
  });
}

int32_t ZelvoStore::PutFrom(const std::string& key, uint64_t buffer_ptr, uint64_t size,
                            xmem_bm_copy_type direct, const ReplicateConfig& config) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->PutFromCaller(key, {reinterpret_cast<void*>(buffer_ptr)}, {size}, direct,
                              config);
}

std::vector<int32_t> ZelvoStore::BatchPutFrom(const std::vector<std::string>& keys,
                                              const std::vector<void*>& buffer_ptrs,
                                              const std::vector<uint64_t>& sizes,
                                              xmem_bm_copy_type direct,
                                              const ReplicateConfig& config) {
  Guard guard(impl_);
  const size_t covered = std::min(buffer_ptrs.size(), sizes.size());
  return AnswerPerKey(guard, keys.size(), covered, [&](size_t i) {
    return impl_->PutFromCaller(keys[i], {buffer_ptrs[i]}, {sizes[i]}, direct, config);
  });
}

int32_t ZelvoStore::PutFromLayers(const std::string& key, const std::vector<void*>& buffer_ptrs,
                                  const std::vector<uint64_t>& sizes, xmem_bm_copy_type direct,
                                  const ReplicateConfig& config) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->PutFromCaller(key, buffer_ptrs, sizes, direct, config);
}

std::vector<int32_t> ZelvoStore::BatchPutFromLayers(
    const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& buffer_ptrs,
    const std::vector<std::vector<uint64_t>>& sizes, xmem_bm_copy_type direct,
    const ReplicateConfig& config) {
  Guard guard(impl_);
  const size_t covered = std::min(buffer_ptrs.size(), sizes.size());
  return AnswerPerKey(guard, keys.size(), covered, [&](size_t i) {
    return impl_->PutFromCaller(keys[i], buffer_ptrs[i], sizes[i], direct, config);
  });
}

int32_t ZelvoStore::Remove(const std::string& key) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->meta().index().Remove(key, NowMs());
}

std::vector<int32_t> ZelvoStore::BatchRemove(const std::vector<std::string>& keys) {
  Guard guard(impl_);
  std::vector<int32_t> results(keys.size(), ZVO_ESHUTDOWN);
  if (!guard) return results;
  const uint64_t now = NowMs();
  for (size_t i = 0; i < keys.size(); ++i) results[i] = impl_->meta().index().Remove(keys[i], now);
  return results;
}

int32_t ZelvoStore::RemoveAll() {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->RemoveAll();
}

int32_t ZelvoStore::IsExist(const std::string& key) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->meta().index().Contains(key) ? 1 : 0;
}

std::vector<int32_t> ZelvoStore::BatchIsExist(const std::vector<std::string>& keys) {
  Guard guard(impl_);
  if (!guard) return std::vector<int32_t>(keys.size(), ZVO_ESHUTDOWN);
  return impl_->meta().index().ContainsEach(keys);
}

KeyInfo ZelvoStore::GetKeyInfo(const std::string& key, uint32_t /*flag*/) {
  Guard guard(impl_);
  if (!guard) return KeyInfo();
  return impl_->Info(key);
}

std::vector<KeyInfo> ZelvoStore::BatchGetKeyInfo(const std::vector<std::string>& keys,
                                                 uint32_t /*flag*/) {
  Guard guard(impl_);
  std::vector<KeyInfo> infos(keys.size());
  if (!guard) return infos;
  for (size_t i = 0; i < keys.size(); ++i) infos[i] = impl_->Info(keys[i]);
  return infos;
}

std::vector<int32_t> ZelvoStore::BatchAddLease(const std::vector<std::string>& keys,
                                               uint64_t lease_ttl_ms) {
  Guard guard(impl_);
  if (!guard) return std::vector<int32_t>(keys.size(), ZVO_ESHUTDOWN);
  return impl_->AddLeases(keys, lease_ttl_ms);
}

int32_t ZelvoStore::BatchRemoveLease(const std::vector<std::string>& keys) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  std::vector<int32_t> results;
  results.reserve(keys.size());
  for (const std::string& key : keys) results.push_back(impl_->meta().index().DropLease(key));
  return FirstFailure(results);
}

std::vector<uint64_t> ZelvoStore::BatchAlloc(const std::vector<std::string>& keys,
                                             const std::vector<uint64_t>& sizes, uint16_t media,
                                             uint64_t lease_ttl_ms) {
  Guard guard(impl_);
  if (!guard) return std::vector<uint64_t>(keys.size(), 0);
  return impl_->Alloc(keys, sizes, media, lease_ttl_ms);
}

int32_t ZelvoStore::BatchCopy(const std::vector<void*>& gva_ptrs,
                              const std::vector<void*>& buffer_ptrs,
                              const std::vector<uint64_t>& sizes, xmem_bm_copy_type direct) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->Copy(gva_ptrs, buffer_ptrs, sizes, direct);
}

std::vector<int32_t> ZelvoStore::BatchWriteFinish(const std::vector<std::string>& keys,
                                                  const std::vector<int32_t>& res) {
  Guard guard(impl_);
  return AnswerPerKey(guard, keys.size(), res.size(), [&](size_t i) {
    return impl_->Finish(keys[i], res[i]);
  });
}

int32_t ZelvoStore::Put(const std::string& key, const zvo_buffer& buffer,
                        const ReplicateConfig& config) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->PutBuffer(key, buffer, config);
}

int32_t ZelvoStore::PutBatch(const std::vector<std::string>& keys,
                             const std::vector<zvo_buffer>& buffers,
                             const ReplicateConfig& config) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  std::vector<int32_t> results(std::max(keys.size(), buffers.size()), ZVO_EINVAL);
  for (size_t i = 0; i < keys.size() && i < buffers.size(); ++i) {
    results[i] = impl_->PutBuffer(keys[i], buffers[i], config);
  }
  return FirstFailure(results);
}

zvo_buffer ZelvoStore::Get(const std::string& key) {
  Guard guard(impl_);
  if (!guard) return zvo_buffer();
  return impl_->GetBuffer(key);
}

std::vector<zvo_buffer> ZelvoStore::GetBatch(const std::vector<std::string>& keys) {
  Guard guard(impl_);
  std::vector<zvo_buffer> buffers(keys.size());
  if (!guard) return buffers;
  for (size_t i = 0; i < keys.size(); ++i) buffers[i] = impl_->GetBuffer(keys[i]);
  return buffers;
}

}  // namespace qor::zvo
