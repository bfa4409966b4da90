// store_handle.cpp: a handle's lifecycle and guards, and the ZelvoStore entry points that
// forward to it (see store_handle.h).
#include "store_handle.h"

#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "logging.h"
#include "segment_memory.h"
#include "tracer.h"

namespace qor::zvo {

namespace {

// Repair orders a client holds queued at most (the meta has fewer in flight per client).
constexpr size_t kRepairQueue = 64;

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;  // unknown: refuse nothing
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// The code of the first failure in key order, or 0.
int32_t FirstFailure(const std::vector<int32_t>& results) {
  for (int32_t result : results) {
    if (result != ZVO_OK) return result;
  }
  return ZVO_OK;
}

}  // namespace

using Guard = ZelvoStore::Impl::OpGuard;

// ---- lifecycle -------------------------------------------------------------------------------

ZelvoStore::Impl::~Impl() {
  if (state_.load() == kRunning) Close();
}

void ZelvoStore::Impl::LeaveOperation() {
  if (in_flight_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      state_.load(std::memory_order_seq_cst) == kClosing) {
    std::lock_guard<std::mutex> lock(drain_mutex_);
    drained_.notify_all();
  }
}

int32_t ZelvoStore::Impl::Setup(const local_config& config) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  engine::LocalSettings parsed;
  std::string why;
  const int32_t status = engine::ParseLocalConfig(config, &parsed, &why);
  if (status != ZVO_OK) {
    engine::Logger().error("Setup refused: {}", why);
    setup_failure_ = status;
    setup_failure_why_ = std::move(why);
    return status;
  }
  if (parsed.has_log_level) engine::SetLogLevel(parsed.log_level);
  settings_ = std::move(parsed);
  setup_failure_ = ZVO_OK;
  setup_failure_why_.clear();
  return ZVO_OK;
}

int32_t ZelvoStore::Impl::Init(uint32_t device_id, bool init_bm) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (state_.load() == kRunning) return ZVO_EBUSY;
  if (setup_failure_ != ZVO_OK) {
    engine::Logger().error("Init refused: the last Setup failed ({}): {}; call Setup again with "
                           "settings it accepts",
                           setup_failure_, setup_failure_why_);
    return setup_failure_;
  }
  std::shared_ptr<engine::MetaInterface> meta;
  std::string why;
  const int32_t opened = engine::OpenMeta(settings_.meta_url, settings_.remote, &meta, &why);
  if (opened != ZVO_OK) {
    engine::Logger().error("Init: {}", why);
    return opened;
  }
  std::vector<engine::ServiceTier> tiers;
  if (init_bm) {
    const uint64_t physical = PhysicalMemoryBytes();
    const std::pair<zvo_media, uint64_t> wanted[] = {{ZVO_MEDIA_DRAM, settings_.dram_bytes},
                                                     {ZVO_MEDIA_DEVICE, settings_.hbm_bytes}};
    for (const auto& [medium, bytes] : wanted) {
      if (bytes == 0) continue;
      const char* name = medium == ZVO_MEDIA_DRAM ? "dram_size" : "hbm_size";
      if (bytes > physical) {
        engine::Logger().error("Init: {} of {} bytes is more than this machine's {} bytes of "
                               "physical memory",
                               name, bytes, physical);
        return ZVO_ENOMEM;
      }
      engine::ServiceTier tier;
      tier.medium = medium;
      tier.memory = meta->MakeSegment(bytes, &why);
      if (!tier.memory) {
        engine::Logger().error("Init: {}: {}", name, why);
        return ZVO_ENOMEM;
      }
      tiers.push_back(std::move(tier));
    }
  }
  int32_t id = -1;
  const int32_t joined = meta->Join(tiers, &id, settings_.backend_id);
  if (joined != ZVO_OK) {
    engine::Logger().error("Init: the store refused this service ({})", joined);
    return joined;
  }
  meta_ = std::move(meta);
  service_id_ = id;
  tiers_ = std::move(tiers);
  read_pool_ = std::make_unique<engine::CopyPool>(settings_.read_threads);
  write_pool_ = std::make_unique<engine::CopyPool>(settings_.write_threads);
  read_runs_ = engine::RunLimits();
  read_runs_.max_blocks = settings_.aggregate_blocks;
  // Over TCP the owner serves every get in software: its own copy of a run and its stamps costs
  // less than a second get over the run's bytes (far_reads.h).
  read_runs_.owner_reads = settings_.protocol == "host_tcp";
  write_runs_ = engine::WriteRunLimits(settings_.aggregate_blocks);
  // Repair orders come from a meta service only; they need the pools above and meta_.
  repair_pool_ = std::make_unique<engine::CopyPool>(1);
  repairs_ = std::make_unique<engine::RepairWorker>(
      [this](const engine::RepairOrder& order) { return RepairCopy(order); },
      [this](const std::vector<uint64_t>& ids, const std::vector<int32_t>& results) {
        meta_->ReportRepairs(ids, results);
      },
      kRepairQueue);
  meta_->SetRepairSink([worker = repairs_.get()](std::vector<engine::RepairOrder> orders) {
    worker->Offer(std::move(orders));
  });
  engine::Logger().debug("{}: service {} joined (device {}, dram {} bytes, device tier {} "
                         "bytes)",
                         settings_.meta_url, id, device_id, settings_.dram_bytes,
                         settings_.hbm_bytes);
  state_.store(kRunning, std::memory_order_seq_cst);
  return ZVO_OK;
}

int32_t ZelvoStore::Impl::Close() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (state_.load() != kRunning) return ZVO_ESHUTDOWN;
  state_.store(kClosing, std::memory_order_seq_cst);
  {
    std::unique_lock<std::mutex> drain(drain_mutex_);
    drained_.wait(drain, [this] { return in_flight_.load(std::memory_order_seq_cst) == 0; });
  }
  // No repair copy runs once the service leaves: the sink goes first, then the worker.
  meta_->SetRepairSink(nullptr);
  repairs_->Stop();
  meta_->Leave(service_id_);
  repairs_.reset();
  repair_pool_.reset();
  meta_.reset();
  service_id_ = -1;
  tiers_.clear();  // each mapping stays while blocks of it are in use elsewhere
  read_pool_.reset();
  write_pool_.reset();
  regions_.Clear();
  state_.store(kClosed, std::memory_order_seq_cst);
  const std::string figures = engine::TracerReport();
  if (!figures.empty()) engine::Logger().info("trace figures at close:\n{}", figures);
  return ZVO_OK;
}

int32_t ZelvoStore::Impl::GetLocalServiceId(uint32_t& id) {
  OpGuard guard(this);
  if (!guard) return ZVO_ESHUTDOWN;
  id = static_cast<uint32_t>(service_id_);
  return ZVO_OK;
}

int32_t ZelvoStore::Impl::RegisterBuffer(uint64_t ptr, uint64_t size) {
  OpGuard guard(this);
  if (!guard) return ZVO_ESHUTDOWN;
  if (ptr == 0 || size == 0 || size > UINT64_MAX - ptr) return ZVO_EINVAL;
  // Copies into a registered region would overwrite the store's own objects.
  if (engine::MappedSegments::Overlaps(ptr, size)) return ZVO_EINVAL;
  // A region that is not mapped readable would crash the first copy that uses it; one that is
  // read-only serves only as a source.
  bool writable = false;
  if (!engine::ProbeCallerMemory(ptr, size, &writable)) return ZVO_EFAULT;
  return regions_.Add(ptr, size, writable);
}

int32_t ZelvoStore::Impl::UnRegisterBuffer(uint64_t ptr, uint64_t size) {
  OpGuard guard(this);
  if (!guard) return ZVO_ESHUTDOWN;
  return regions_.Remove(ptr, size);
}

// ---- ZelvoStore ------------------------------------------------------------------------------

namespace {

// A batch of one buffer per key as the layered form takes it: a list of one piece per key, for
// the keys that have both a pointer and a size (the others are answered ZVO_EINVAL).
struct OnePiecePerKey {
  OnePiecePerKey(size_t keys, const std::vector<void*>& ptrs, const std::vector<uint64_t>& sizes) {
    const size_t covered = std::min({keys, ptrs.size(), sizes.size()});
    pointers.reserve(covered);
    lengths.reserve(covered);
    for (size_t i = 0; i < covered; ++i) {
      pointers.push_back({ptrs[i]});
      lengths.push_back({sizes[i]});
    }
  }
  std::vector<std::vector<void*>> pointers;
  std::vector<std::vector<uint64_t>> lengths;
};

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
  if (!guard) return std::vector<int32_t>(keys.size(), ZVO_ESHUTDOWN);
  const OnePiecePerKey lists(keys.size(), buffer_ptrs, sizes);
  return impl_->GetEachIntoCaller(keys, lists.pointers, lists.lengths, direct, false);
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
  if (!guard) return std::vector<int32_t>(keys.size(), ZVO_ESHUTDOWN);
  return impl_->GetEachIntoCaller(keys, buffer_ptrs, sizes, direct, true);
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
  if (!guard) return std::vector<int32_t>(keys.size(), ZVO_ESHUTDOWN);
  const OnePiecePerKey lists(keys.size(), buffer_ptrs, sizes);
  return impl_->PutEachFromCaller(keys, lists.pointers, lists.lengths, direct, config);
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
  if (!guard) return std::vector<int32_t>(keys.size(), ZVO_ESHUTDOWN);
  return impl_->PutEachFromCaller(keys, buffer_ptrs, sizes, direct, config);
}

int32_t ZelvoStore::Remove(const std::string& key) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->meta().Remove({key})[0];
}

std::vector<int32_t> ZelvoStore::BatchRemove(const std::vector<std::string>& keys) {
  Guard guard(impl_);
  if (!guard) return std::vector<int32_t>(keys.size(), ZVO_ESHUTDOWN);
  return impl_->meta().Remove(keys);
}

int32_t ZelvoStore::RemoveAll() {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return impl_->meta().RemoveAll();
}

int32_t ZelvoStore::IsExist(const std::string& key) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  // 1 or 0, or why the meta could not say.
  return impl_->meta().ContainsEach({key})[0];
}

std::vector<int32_t> ZelvoStore::BatchIsExist(const std::vector<std::string>& keys) {
  Guard guard(impl_);
  if (!guard) return std::vector<int32_t>(keys.size(), ZVO_ESHUTDOWN);
  return impl_->meta().ContainsEach(keys);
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
  return impl_->meta().AddLeases(keys, lease_ttl_ms);
}

int32_t ZelvoStore::BatchRemoveLease(const std::vector<std::string>& keys) {
  Guard guard(impl_);
  if (!guard) return ZVO_ESHUTDOWN;
  return FirstFailure(impl_->meta().DropLeases(keys));
}

std::vector<uint64_t> ZelvoStore::BatchAlloc(const std::vector<std::string>& keys,
                                             const std::vector<uint64_t>& sizes, uint16_t media,
                                             uint64_t lease_ttl_ms) {
  Guard guard(impl_);
  if (!guard || media > ZVO_MEDIA_DRAM) return std::vector<uint64_t>(keys.size(), 0);
  return impl_->meta().Allocate(keys, sizes, impl_->service_id(), static_cast<zvo_media>(media),
                                lease_ttl_ms);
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
  std::vector<int32_t> results(keys.size(), guard ? ZVO_EINVAL : ZVO_ESHUTDOWN);
  if (!guard) return results;
  const std::vector<int32_t> answers = impl_->meta().Finish(keys, res, impl_->service_id());
  std::copy(answers.begin(), answers.end(), results.begin());
  return results;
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
  // A key without its value (or the reverse) is a caller's mistake: nothing is stored, so the
  // same call can be made again once corrected.
  if (keys.size() != buffers.size()) return ZVO_EINVAL;
  return FirstFailure(impl_->PutEachBuffer(keys, buffers, config));
}

zvo_buffer ZelvoStore::Get(const std::string& key) {
  Guard guard(impl_);
  if (!guard) return zvo_buffer();
  return impl_->GetBuffer(key);
}

std::vector<zvo_buffer> ZelvoStore::GetBatch(const std::vector<std::string>& keys) {
  Guard guard(impl_);
  if (!guard) return std::vector<zvo_buffer>(keys.size());
  return impl_->GetEachBuffer(keys);
}

}  // namespace qor::zvo
