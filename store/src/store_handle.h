// store_handle.h: ZelvoStore::Impl, one client of a store.
//
// A handle is one service of its store: it maps the memory of its tiers, joins the meta through
// MetaInterface and copies bytes itself, outside every lock. Every operation enters through an
// OpGuard, which counts it in flight and turns it away with ZVO_ESHUTDOWN unless the handle is
// running; Close stops new entries, waits for the count to drain, and only then leaves the
// store. Lifecycle and guards live in store_handle.cpp, the data path in store_transfers.cpp.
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
//  * Init refuses a tier larger than the machine's physical memory (ZVO_ENOMEM): it could never
//    be filled, and trying would end in the kernel's out-of-memory killer.
//  * BatchWriteFinish answers 0 for a non-zero result (the allocation was freed as asked),
//    ZVO_ENOENT for a key without a live allocation (never allocated, finished already, or
//    reclaimed after its lease), ZVO_EEXIST when the key was committed meanwhile. The
//    allocation's lease covers the write only; the committed object is not leased.
//  * RegisterBuffer refuses the store's own memory (ZVO_EINVAL: a copy there would overwrite
//    committed objects) and memory that is not mapped readable (ZVO_EFAULT). Read-only memory
//    registers as a source for writes; a read into it answers ZVO_EFAULT. Registered regions
//    belong to the handle's current run: Close forgets them.
//  * A failed Setup is not forgotten: Init answers its status (and logs why again) until a
//    Setup succeeds, so a handle never joins a store its configuration did not name.
//  * KeyInfo's flag and Init's device_id are accepted and not used.
#ifndef ZVO_STORE_STORE_HANDLE_H
#define ZVO_STORE_STORE_HANDLE_H

#include <zvo/zelvo_store.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "copy_pool.h"
#include "far_reads.h"
#include "far_writes.h"
#include "local_settings.h"
#include "meta_interface.h"
#include "piece.h"
#include "registered_regions.h"
#include "repair_worker.h"
#include "xnet/transport.h"

namespace qor::zvo {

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

  ~Impl();

  // ---- lifecycle (store_handle.cpp) ----
  int32_t Setup(const local_config& config);
  int32_t Init(uint32_t device_id, bool init_bm);
  int32_t Close();
  int32_t GetLocalServiceId(uint32_t& id);
  int32_t RegisterBuffer(uint64_t ptr, uint64_t size);
  int32_t UnRegisterBuffer(uint64_t ptr, uint64_t size);

  // ---- data path (store_transfers.cpp); callers hold an OpGuard ----
  // Stores the concatenation of `pieces` under `key`.
  int32_t PutPieces(const std::string& key, const std::vector<Piece>& pieces,
                    const ReplicateConfig& config);
  int32_t PutFromCaller(const std::string& key, const std::vector<void*>& ptrs,
                        const std::vector<uint64_t>& sizes, int32_t direct,
                        const ReplicateConfig& config);
  int32_t PutBuffer(const std::string& key, const zvo_buffer& buffer,
                    const ReplicateConfig& config);
  zvo_buffer GetBuffer(const std::string& key);
  // PutBuffer and GetBuffer for a batch, the meta asked once for the whole batch.
  std::vector<int32_t> PutEachBuffer(const std::vector<std::string>& keys,
                                     const std::vector<zvo_buffer>& buffers,
                                     const ReplicateConfig& config);
  std::vector<zvo_buffer> GetEachBuffer(const std::vector<std::string>& keys);
  // Copies the object into the pieces, back to back; their sizes must add up to its size
  // (`exact`) or at least to it (a single buffer larger than the object).
  int32_t GetIntoCaller(const std::string& key, const std::vector<void*>& ptrs,
                        const std::vector<uint64_t>& sizes, int32_t direct, bool exact);
  // GetIntoCaller and PutFromCaller for a batch: keys[i] with ptrs[i]/sizes[i], one answer per
  // key (ZVO_EINVAL for a key without lists), the meta asked once for the whole batch.
  std::vector<int32_t> GetEachIntoCaller(const std::vector<std::string>& keys,
                                         const std::vector<std::vector<void*>>& ptrs,
                                         const std::vector<std::vector<uint64_t>>& sizes,
                                         int32_t direct, bool exact);
  std::vector<int32_t> PutEachFromCaller(const std::vector<std::string>& keys,
                                         const std::vector<std::vector<void*>>& ptrs,
                                         const std::vector<std::vector<uint64_t>>& sizes,
                                         int32_t direct, const ReplicateConfig& config);
  KeyInfo Info(const std::string& key);
  int32_t Copy(const std::vector<void*>& gva_ptrs, const std::vector<void*>& buffer_ptrs,
               const std::vector<uint64_t>& sizes, int32_t direct);

  engine::MetaInterface& meta() { return *meta_; }
  int32_t service_id() const { return service_id_; }

 private:
  void LeaveOperation();
  // Caller memory named by `ptrs`/`sizes`, each inside registered regions (writable ones when
  // the store copies into it, `for_writing`); ZVO_EFAULT if not.
  int32_t CallerPieces(const std::vector<void*>& ptrs, const std::vector<uint64_t>& sizes,
                       bool for_writing, std::vector<Piece>* pieces) const;
  // Copies the object grants[i] names into pieces[i] (back to back; they hold at least its
  // size), for each i: 0, ZVO_EFAULT, a transfer's failure, or kMoved when its stamp says the
  // block no longer holds it. Copies from other hosts go as one batch, their stamps read after
  // it; with key_bytes[i], the length of grants[i]'s key, blocks that lie back to back are read
  // as runs as read_runs_ allows (far_reads.h).
  // The copies within this host run on `pool` (null: the read pool).
  std::vector<int32_t> CopyOutEach(const std::vector<const engine::ReadGrant*>& grants,
                                   const std::vector<const std::vector<Piece>*>& pieces,
                                   engine::CopyPool* pool = nullptr,
                                   const std::vector<uint64_t>& key_bytes = {});
  // Makes one repair copy the meta ordered (on the repair worker's thread): pins the order's
  // target (an allocation in this service's own segment) for writing, copies the object from
  // the source replica into it with the read path's stamp checks, and lets the pin go. 0 when
  // every byte came from the object the order named; ZVO_ENOENT when the source no longer held
  // it; ZVO_EFAULT or a transfer's failure otherwise.
  int32_t RepairCopy(const engine::RepairOrder& order);
  int32_t CopyOut(const engine::ReadGrant& grant, const std::vector<Piece>& pieces);
  // Copies the object `grant` names from this host's memory at `from` into `pieces`, checking
  // its stamp around the copy when it has one: 0 or kMoved.
  int32_t CopyFromMemory(const engine::ReadGrant& grant, const uint8_t* from,
                         const std::vector<Piece>& pieces);
  // Copies `pieces` into every replica of `grant`: the copies into replicas of this host are
  // added to `copies` (which the caller runs), those to other hosts posted to `transfers` (null:
  // none to use), which the caller waits for. 0 or ZVO_EFAULT; `posted` tells whether anything
  // went to `transfers`. With `far`, the writes to other hosts are added to it instead (the
  // caller posts them, with `pieces` still in place).
  int32_t CopyIn(const engine::WriteGrant& grant, const std::vector<Piece>& pieces,
                 engine::xnet::Transfers* transfers, bool* posted,
                 std::vector<engine::CopyPool::Job>* copies,
                 std::vector<engine::FarWrite>* far = nullptr);
  // A batch for transfers with other hosts; null when the meta has no transport.
  std::unique_ptr<engine::xnet::Transfers> NewTransfers();
  // Waits for `transfers` that write into other hosts' memory. When one timed out, its bytes
  // may land yet: the session is given up (the meta holds its room until every other client
  // refuses its writes) before the answer, ZVO_ETIMEDOUT, goes back.
  int32_t AwaitWrites(engine::xnet::Transfers& transfers);
  // Places, copies and publishes keys[i] from pieces[i] with one Place and one Publish for the
  // batch; a key whose replicas' services all left meanwhile is put again alone.
  std::vector<int32_t> PutEachPieces(const std::vector<std::string>& keys,
                                     const std::vector<std::vector<Piece>>& pieces,
                                     const ReplicateConfig& config);
  // A new block holding the object `grant` names (GetBuffer's result), or kMoved/an error.
  int32_t CopyOutNew(const engine::ReadGrant& grant, zvo_buffer* buffer);
  // Reads `key` into `pieces`, asking the meta again when the object moved under the copy.
  int32_t ReadInto(const std::string& key, engine::ReadGrant grant, int32_t found,
                   const std::vector<Piece>& pieces, bool exact);

  std::mutex lifecycle_mutex_;      // serialises Setup, Init and Close
  engine::LocalSettings settings_;  // guarded by lifecycle_mutex_
  // The answer of the last Setup when it failed (0 otherwise) and why: Init repeats it rather
  // than join with settings the caller did not ask for. Guarded by lifecycle_mutex_.
  int32_t setup_failure_ = 0;
  std::string setup_failure_why_;  // guarded by lifecycle_mutex_
  std::atomic<int> state_{kFresh};
  std::atomic<uint64_t> in_flight_{0};
  std::mutex drain_mutex_;  // pairs with drained_
  std::condition_variable drained_;
  // Set by Init before state_ becomes kRunning and cleared by Close after the operations have
  // drained, so operations admitted by an OpGuard read them without a lock.
  std::shared_ptr<engine::MetaInterface> meta_;
  int32_t service_id_ = -1;
  std::vector<engine::ServiceTier> tiers_;  // the memory this service maps
  // The threads of copies into caller memory (reads) and into the store (writes).
  std::unique_ptr<engine::CopyPool> read_pool_;
  std::unique_ptr<engine::CopyPool> write_pool_;
  // How a batch's reads from other hosts join into runs (aggregate_io, aggregate_num); set by
  // Init with the pools.
  engine::RunLimits read_runs_;
  engine::RunLimits write_runs_;  // and its writes to other hosts (far_writes.h)
  // Repair copies run on the worker's own thread alone (a pool of one: the caller), so they
  // never take a thread the callers' copies use. Set by Init, stopped by Close before it leaves.
  std::unique_ptr<engine::CopyPool> repair_pool_;
  std::unique_ptr<engine::RepairWorker> repairs_;
  engine::RegisteredRegions regions_;      // thread-safe by itself
};

}  // namespace qor::zvo

#endif  // ZVO_STORE_STORE_HANDLE_H
