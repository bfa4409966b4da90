// store_transfers.cpp: a handle's data path: puts, gets, direct and two-phase copies (see
// store_handle.h). Every copy runs outside every lock, with one memcpy per contiguous piece,
// while the handle holds the grant that keeps the store's side of it in place.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "block_stamp.h"
#include "far_reads.h"
#include "far_writes.h"
#include "logging.h"
#include "segment_memory.h"
#include "store_handle.h"

namespace qor::zvo {

using engine::Hold;
using engine::Location;

namespace {

bool IsReadDirection(int32_t direct) {
  return direct == XMEM_BM_COPY_STORE_TO_DEVICE || direct == XMEM_BM_COPY_STORE_TO_HOST;
}
bool IsWriteDirection(int32_t direct) {
  return direct == XMEM_BM_COPY_DEVICE_TO_STORE || direct == XMEM_BM_COPY_HOST_TO_STORE;
}

// True when caller memory of `total` bytes takes an object of `size` bytes: exactly, or at least.
bool Fits(uint64_t total, uint64_t size, bool exact) { return exact ? total == size : total >= size; }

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

}  // namespace

int32_t ZelvoStore::Impl::CallerPieces(const std::vector<void*>& ptrs,
                                       const std::vector<uint64_t>& sizes, bool for_writing,
                                       std::vector<Piece>* pieces) const {
  if (ptrs.size() != sizes.size()) return ZVO_EINVAL;
  pieces->reserve(ptrs.size());
  for (size_t i = 0; i < ptrs.size(); ++i) {
    if (!regions_.Covers(reinterpret_cast<uint64_t>(ptrs[i]), sizes[i], for_writing)) {
      return ZVO_EFAULT;
    }
    pieces->push_back({static_cast<uint8_t*>(ptrs[i]), sizes[i]});
  }
  return ZVO_OK;
}

// ---- copies ----------------------------------------------------------------------------------

namespace {

using engine::kMoved;
// Reads ask the meta at most this often for an object that keeps moving under them.
constexpr int kReadAttempts = 3;

}  // namespace

std::unique_ptr<engine::xnet::Transfers> ZelvoStore::Impl::NewTransfers() {
  std::shared_ptr<engine::xnet::Transport> transport = meta_->transport();
  if (!transport) return nullptr;
  return std::make_unique<engine::xnet::Transfers>(std::move(transport),
                                                   meta_->transfer_timeout_ms());
}

int32_t ZelvoStore::Impl::AwaitWrites(engine::xnet::Transfers& transfers) {
  const int32_t status = transfers.Wait();
  if (status == ZVO_ETIMEDOUT) meta_->GiveUpSession();  // its bytes may land yet
  return status;
}

int32_t ZelvoStore::Impl::CopyIn(const engine::WriteGrant& grant, const std::vector<Piece>& pieces,
                                 engine::xnet::Transfers* transfers, bool* posted,
                                 std::vector<engine::CopyPool::Job>* copies,
                                 std::vector<engine::FarWrite>* far) {
  *posted = false;
  for (const Location& replica : grant.replicas) {
    engine::Reach at = meta_->ReachRange(replica.address, grant.size);
    if (!at || (at.data == nullptr && transfers == nullptr)) return ZVO_EFAULT;
    if (at.data == nullptr && far != nullptr) {
      far->push_back({std::move(at.remote), at.offset, grant.size, &pieces});
      *posted = true;
      continue;
    }
    ForEachSlice(grant.size, pieces, [&](uint8_t* from, uint64_t offset, uint64_t n) {
      if (at.data != nullptr) {
        copies->push_back({at.data + offset, from, n});
      } else {
        transfers->Put(at.remote, at.offset + offset, from, n);
        *posted = true;
      }
    });
  }
  return ZVO_OK;
}

namespace {

// The stamp of a block of this host's memory at `from` that holds the object `grant` names
// (null when it has none), or kMoved in `status` when it no longer holds it.
const engine::BlockStamp* StampBefore(const engine::ReadGrant& grant, const uint8_t* from,
                                      int32_t* status) {
  *status = ZVO_OK;
  if (grant.stamp == 0) return nullptr;
  const engine::BlockStamp* stamp = engine::StampOf(const_cast<uint8_t*>(from), grant.size);
  if (stamp->stamp.load(std::memory_order_acquire) != grant.stamp) *status = kMoved;
  return stamp;
}

// After the copy out of a block whose stamp was `stamp` before: 0, or kMoved when the block was
// taken from the object meanwhile (the bytes copied may be another object's).
int32_t StampAfter(const engine::ReadGrant& grant, const engine::BlockStamp* stamp) {
  if (stamp == nullptr) return ZVO_OK;
  // The copy's loads come before the second look at the stamp.
  std::atomic_thread_fence(std::memory_order_acquire);
  return stamp->stamp.load(std::memory_order_relaxed) == grant.stamp ? ZVO_OK : kMoved;
}

// The copies of `size` bytes of a block at `from` into `pieces`, back to back.
void CopiesOut(const uint8_t* from, uint64_t size, const std::vector<Piece>& pieces,
               std::vector<engine::CopyPool::Job>* copies) {
  ForEachSlice(size, pieces, [&](uint8_t* to, uint64_t at, uint64_t n) {
    copies->push_back({to, from + at, n});
  });
}

}  // namespace

int32_t ZelvoStore::Impl::CopyFromMemory(const engine::ReadGrant& grant, const uint8_t* from,
                                         const std::vector<Piece>& pieces) {
  int32_t status = ZVO_OK;
  const engine::BlockStamp* stamp = StampBefore(grant, from, &status);
  if (status != ZVO_OK) return status;
  std::vector<engine::CopyPool::Job> copies;
  CopiesOut(from, grant.size, pieces, &copies);
  read_pool_->Run(copies);
  return StampAfter(grant, stamp);
}

int32_t ZelvoStore::Impl::CopyOut(const engine::ReadGrant& grant, const std::vector<Piece>& pieces) {
  // This host's memory: copied at once, with no batch to build (from where the meta found it,
  // when it did).
  if (grant.reach.data != nullptr) return CopyFromMemory(grant, grant.reach.data, pieces);
  const uint64_t span = grant.stamp != 0 ? engine::StampedLength(grant.size) : grant.size;
  engine::Reach at = meta_->ReachRange(grant.location.address, span);
  if (at.data != nullptr) return CopyFromMemory(grant, at.data, pieces);
  return CopyOutEach({&grant}, {&pieces})[0];
}

std::vector<int32_t> ZelvoStore::Impl::CopyOutEach(
    const std::vector<const engine::ReadGrant*>& grants,
    const std::vector<const std::vector<Piece>*>& pieces, engine::CopyPool* pool,
    const std::vector<uint64_t>& key_bytes) {
  std::vector<int32_t> results(grants.size(), ZVO_OK);
  // Blocks of other hosts: read with the batch, then their stamps after a fence (far_reads.h).
  std::vector<size_t> far_index;
  std::vector<engine::FarRead> far;
  // Blocks of this host: their stamps looked at, then all copied at once by the read pool, then
  // their stamps looked at again.
  struct Near {
    size_t index;
    const engine::BlockStamp* stamp;
  };
  std::vector<Near> near;
  std::vector<engine::CopyPool::Job> copies;
  auto copy_near = [&](size_t i, const uint8_t* from) {
    const engine::BlockStamp* stamp = StampBefore(*grants[i], from, &results[i]);
    if (results[i] != ZVO_OK) return;
    CopiesOut(from, grants[i]->size, *pieces[i], &copies);
    near.push_back({i, stamp});
  };
  // Keep the peer segments found here mapped until the copies out of them are done: a segment
  // whose client went is let go of meanwhile (its stamp then says the bytes moved).
  std::vector<std::shared_ptr<void>> mapped;
  bool transfers_wanted = false;
  for (size_t i = 0; i < grants.size(); ++i) {
    const engine::ReadGrant& grant = *grants[i];
    if (grant.reach.data != nullptr) {
      copy_near(i, grant.reach.data);
      continue;
    }
    const uint64_t span = grant.stamp != 0 ? engine::StampedLength(grant.size) : grant.size;
    engine::Reach at = meta_->ReachRange(grant.location.address, span);
    if (at.data != nullptr) {
      if (at.keep) mapped.push_back(std::move(at.keep));
      copy_near(i, at.data);
      continue;
    }
    transfers_wanted = transfers_wanted || at.remote != nullptr;
    if (!at.remote || grant.stamp == 0) {
      // A stamped block whose segment went away has moved as far as this reader is concerned;
      // one it cannot reach at all (another host's, without a transport) is a fault.
      results[i] = grant.stamp != 0 && !at.remote && !meta_->Unreachable(grant.location.address)
                       ? kMoved
                       : ZVO_EFAULT;
      continue;
    }
    // A key of unknown length never makes its block part of a run.
    const uint64_t key = i < key_bytes.size() ? key_bytes[i] : UINT64_MAX;
    far_index.push_back(i);
    far.push_back({std::move(at.remote), at.offset, grant.size, key, grant.stamp, pieces[i]});
  }
  std::unique_ptr<engine::xnet::Transfers> transfers =
      transfers_wanted ? NewTransfers() : nullptr;
  if (!transfers) {
    for (size_t i : far_index) results[i] = ZVO_EFAULT;
    far_index.clear();
    far.clear();
  }
  engine::CopyPool& copier = pool != nullptr ? *pool : *read_pool_;
  // Its staging buffer goes before `transfers` does: Finish, below whenever anything was
  // posted, waits for every get into it first.
  engine::FarReads reads(std::move(far), read_runs_);
  std::unique_ptr<engine::TransferGets> gets;
  if (transfers) {
    gets = std::make_unique<engine::TransferGets>(*transfers);
    reads.PostBytes(*gets);
  }
  // Transfers from other hosts go on meanwhile.
  copier.Run(copies);
  for (const Near& n : near) results[n.index] = StampAfter(*grants[n.index], n.stamp);
  if (far_index.empty() || !gets) return results;
  const std::vector<int32_t> far_results = reads.Finish(*gets, copier);
  for (size_t n = 0; n < far_index.size(); ++n) results[far_index[n]] = far_results[n];
  return results;
}

// ---- writes ----------------------------------------------------------------------------------

int32_t ZelvoStore::Impl::PutPieces(const std::string& key, const std::vector<Piece>& pieces,
                                    const ReplicateConfig& config) {
  uint64_t total = 0;
  if (!TotalSize(pieces, &total)) return ZVO_EINVAL;
  // Place refuses a taken key before anything is placed or copied.
  for (int attempt = 0;; ++attempt) {
    engine::WriteGrant grant;
    const int32_t placed = meta_->Place(key, total, config, service_id_, &grant);
    if (placed != ZVO_OK) return placed;
    std::unique_ptr<engine::xnet::Transfers> transfers = NewTransfers();
    bool posted = false;
    std::vector<engine::CopyPool::Job> copies;
    int32_t copied = CopyIn(grant, pieces, transfers.get(), &posted, &copies);
    write_pool_->Run(copies);
    if (copied == ZVO_OK && posted) {
      copied = AwaitWrites(*transfers);
    }
    if (copied != ZVO_OK) return copied;
    const int32_t published = meta_->Publish(key, std::move(grant));
    // Every replica's service left while we copied: place again, once.
    if (published == ZVO_ENODEV && attempt == 0) continue;
    return published;
  }
}

int32_t ZelvoStore::Impl::PutFromCaller(const std::string& key, const std::vector<void*>& ptrs,
                                        const std::vector<uint64_t>& sizes, int32_t direct,
                                        const ReplicateConfig& config) {
  if (!IsWriteDirection(direct)) return ZVO_EINVAL;
  std::vector<Piece> pieces;
  const int32_t checked = CallerPieces(ptrs, sizes, /*for_writing=*/false, &pieces);
  if (checked != ZVO_OK) return checked;
  return PutPieces(key, pieces, config);
}

std::vector<int32_t> ZelvoStore::Impl::PutEachFromCaller(
    const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& ptrs,
    const std::vector<std::vector<uint64_t>>& sizes, int32_t direct,
    const ReplicateConfig& config) {
  std::vector<int32_t> results(keys.size(), ZVO_EINVAL);
  if (!IsWriteDirection(direct)) return results;
  // The keys whose memory checks out go on, with their pieces.
  std::vector<size_t> chosen;
  std::vector<std::string> chosen_keys;
  std::vector<std::vector<Piece>> pieces;
  for (size_t i = 0; i < keys.size() && i < ptrs.size() && i < sizes.size(); ++i) {
    std::vector<Piece> mine;
    results[i] = CallerPieces(ptrs[i], sizes[i], /*for_writing=*/false, &mine);
    if (results[i] != ZVO_OK) continue;
    chosen.push_back(i);
    chosen_keys.push_back(keys[i]);
    pieces.push_back(std::move(mine));
  }
  const std::vector<int32_t> put = PutEachPieces(chosen_keys, pieces, config);
  for (size_t n = 0; n < chosen.size(); ++n) results[chosen[n]] = put[n];
  return results;
}

std::vector<int32_t> ZelvoStore::Impl::PutEachBuffer(const std::vector<std::string>& keys,
                                                     const std::vector<zvo_buffer>& buffers,
                                                     const ReplicateConfig& config) {
  std::vector<int32_t> results(keys.size(), ZVO_EINVAL);
  std::vector<size_t> chosen;
  std::vector<std::string> chosen_keys;
  std::vector<std::vector<Piece>> pieces;
  for (size_t i = 0; i < keys.size() && i < buffers.size(); ++i) {
    const zvo_buffer& buffer = buffers[i];
    if (buffer.version != ZVO_BUFFER_VERSION || (buffer.addr == nullptr && buffer.len != 0)) {
      continue;
    }
    chosen.push_back(i);
    chosen_keys.push_back(keys[i]);
    pieces.push_back({{static_cast<uint8_t*>(buffer.addr), buffer.len}});
  }
  const std::vector<int32_t> put = PutEachPieces(chosen_keys, pieces, config);
  for (size_t n = 0; n < chosen.size(); ++n) results[chosen[n]] = put[n];
  return results;
}

std::vector<int32_t> ZelvoStore::Impl::PutEachPieces(const std::vector<std::string>& keys,
                                                     const std::vector<std::vector<Piece>>& pieces,
                                                     const ReplicateConfig& config) {
  std::vector<int32_t> results(keys.size(), ZVO_EINVAL);
  std::vector<uint64_t> totals(keys.size(), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (TotalSize(pieces[i], &totals[i])) results[i] = ZVO_OK;
  }
  if (keys.empty()) return results;
  // Place refuses keys taken already before anything is placed.
  std::vector<engine::WriteGrant> grants;
  const std::vector<int32_t> placed = meta_->PlaceEach(keys, totals, config, service_id_, &grants);
  // Copies to other hosts go as one batch for every key.
  std::unique_ptr<engine::xnet::Transfers> transfers = NewTransfers();
  std::vector<bool> posted(keys.size(), false);
  std::vector<engine::CopyPool::Job> copies;
  // With aggregation, small objects bound for one remote segment go several to a message.
  std::vector<engine::FarWrite> far;
  const bool runs = write_runs_.max_blocks >= 2 && transfers;
  for (size_t i = 0; i < keys.size(); ++i) {
    bool sent = false;
    if (results[i] == ZVO_OK) results[i] = placed[i];
    if (results[i] == ZVO_OK) {
      results[i] = CopyIn(grants[i], pieces[i], transfers.get(), &sent, &copies,
                          runs ? &far : nullptr);
    }
    posted[i] = sent;
  }
  if (!far.empty()) engine::PostFarWrites(*transfers, far, write_runs_);
  write_pool_->Run(copies);
  const int32_t moved = transfers ? AwaitWrites(*transfers) : ZVO_OK;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (results[i] == ZVO_OK && posted[i]) results[i] = moved;
    if (results[i] != ZVO_OK) grants[i] = engine::WriteGrant();  // not published: its room goes
  }
  const std::vector<int32_t> published = meta_->PublishEach(keys, &grants);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (results[i] != ZVO_OK) continue;
    results[i] = published[i];
    // Every replica's service left while we copied: place this one again.
    if (results[i] == ZVO_ENODEV) results[i] = PutPieces(keys[i], pieces[i], config);
  }
  return results;
}

int32_t ZelvoStore::Impl::PutBuffer(const std::string& key, const zvo_buffer& buffer,
                                    const ReplicateConfig& config) {
  if (buffer.version != ZVO_BUFFER_VERSION) return ZVO_EINVAL;
  if (buffer.addr == nullptr && buffer.len != 0) return ZVO_EINVAL;
  return PutPieces(key, {{static_cast<uint8_t*>(buffer.addr), buffer.len}}, config);
}

// ---- reads -----------------------------------------------------------------------------------

int32_t ZelvoStore::Impl::CopyOutNew(const engine::ReadGrant& grant, zvo_buffer* buffer) {
  uint8_t* data = new (std::nothrow) uint8_t[grant.size];
  if (data == nullptr) {
    engine::Logger().error("Get: no memory for a block of {} bytes", grant.size);
    return ZVO_ENOMEM;
  }
  const int32_t copied = CopyOut(grant, {{data, grant.size}});
  if (copied != ZVO_OK) {
    delete[] data;
    return copied;
  }
  buffer->addr = data;
  buffer->len = grant.size;
  return ZVO_OK;
}

zvo_buffer ZelvoStore::Impl::GetBuffer(const std::string& key) {
  zvo_buffer buffer;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    engine::ReadGrant grant;
    if (meta_->FindForRead(key, service_id_, &grant) != ZVO_OK) break;
    if (CopyOutNew(grant, &buffer) != kMoved) break;
    meta_->Forget(key, grant.stamp);
  }
  return buffer;
}

std::vector<zvo_buffer> ZelvoStore::Impl::GetEachBuffer(const std::vector<std::string>& keys) {
  std::vector<zvo_buffer> buffers(keys.size());
  std::vector<engine::ReadGrant> grants;
  const std::vector<int32_t> found = meta_->FindEachForRead(keys, service_id_, &grants);
  std::vector<size_t> chosen;
  std::vector<std::vector<Piece>> pieces;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (found[i] != ZVO_OK) continue;
    uint8_t* data = new (std::nothrow) uint8_t[grants[i].size];
    if (data == nullptr) {
      engine::Logger().error("GetBatch: no memory for a block of {} bytes", grants[i].size);
      continue;
    }
    chosen.push_back(i);
    pieces.push_back({{data, grants[i].size}});
  }
  std::vector<const engine::ReadGrant*> chosen_grants;
  std::vector<const std::vector<Piece>*> chosen_pieces;
  for (size_t n = 0; n < chosen.size(); ++n) {
    chosen_grants.push_back(&grants[chosen[n]]);
    chosen_pieces.push_back(&pieces[n]);
  }
  std::vector<uint64_t> key_bytes;
  for (size_t i : chosen) key_bytes.push_back(keys[i].size());
  const std::vector<int32_t> copied =
      CopyOutEach(chosen_grants, chosen_pieces, nullptr, key_bytes);
  for (engine::ReadGrant& grant : grants) grant.hold.Reset();  // before anything is asked again
  for (size_t n = 0; n < chosen.size(); ++n) {
    const size_t i = chosen[n];
    if (copied[n] == ZVO_OK) {
      buffers[i].addr = pieces[n][0].data;
      buffers[i].len = pieces[n][0].size;
      continue;
    }
    delete[] pieces[n][0].data;
    if (copied[n] == kMoved) {  // moved under the copy: ask again
      meta_->Forget(keys[i], grants[i].stamp);
      buffers[i] = GetBuffer(keys[i]);
    }
  }
  return buffers;
}

int32_t ZelvoStore::Impl::ReadInto(const std::string& key, engine::ReadGrant grant,
                                   int32_t found, const std::vector<Piece>& pieces, bool exact) {
  uint64_t total = 0;
  if (!TotalSize(pieces, &total)) return ZVO_EINVAL;
  for (int attempt = 0;; ++attempt) {
    if (found != ZVO_OK) return found;
    if (!Fits(total, grant.size, exact)) return ZVO_EINVAL;
    const int32_t copied = CopyOut(grant, pieces);
    if (copied != kMoved) return copied;
    meta_->Forget(key, grant.stamp);
    if (attempt + 1 == kReadAttempts) return ZVO_ENOENT;
    grant = engine::ReadGrant();
    found = meta_->FindForRead(key, service_id_, &grant);
  }
}

int32_t ZelvoStore::Impl::GetIntoCaller(const std::string& key, const std::vector<void*>& ptrs,
                                        const std::vector<uint64_t>& sizes, int32_t direct,
                                        bool exact) {
  if (!IsReadDirection(direct)) return ZVO_EINVAL;
  std::vector<Piece> pieces;
  const int32_t checked = CallerPieces(ptrs, sizes, /*for_writing=*/true, &pieces);
  if (checked != ZVO_OK) return checked;
  uint64_t total = 0;
  if (!TotalSize(pieces, &total)) return ZVO_EINVAL;
  engine::ReadGrant grant;
  const int32_t found = meta_->FindForRead(key, service_id_, &grant);
  return ReadInto(key, std::move(grant), found, pieces, exact);
}

std::vector<int32_t> ZelvoStore::Impl::GetEachIntoCaller(
    const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& ptrs,
    const std::vector<std::vector<uint64_t>>& sizes, int32_t direct, bool exact) {
  std::vector<int32_t> results(keys.size(), ZVO_EINVAL);
  if (!IsReadDirection(direct)) return results;
  std::vector<size_t> chosen;
  std::vector<std::string> chosen_keys;
  std::vector<std::vector<Piece>> pieces;
  for (size_t i = 0; i < keys.size() && i < ptrs.size() && i < sizes.size(); ++i) {
    std::vector<Piece> mine;
    uint64_t total = 0;
    results[i] = CallerPieces(ptrs[i], sizes[i], /*for_writing=*/true, &mine);
    if (results[i] == ZVO_OK && !TotalSize(mine, &total)) results[i] = ZVO_EINVAL;
    if (results[i] != ZVO_OK) continue;
    chosen.push_back(i);
    chosen_keys.push_back(keys[i]);
    pieces.push_back(std::move(mine));
  }
  if (chosen.empty()) return results;
  std::vector<engine::ReadGrant> grants;
  const std::vector<int32_t> found = meta_->FindEachForRead(chosen_keys, service_id_, &grants);
  // Keys found whose object fits their memory are copied as one batch.
  std::vector<size_t> ready;
  std::vector<const engine::ReadGrant*> ready_grants;
  std::vector<const std::vector<Piece>*> ready_pieces;
  for (size_t n = 0; n < chosen.size(); ++n) {
    uint64_t total = 0;
    TotalSize(pieces[n], &total);
    results[chosen[n]] = found[n] != ZVO_OK                       ? found[n]
                         : !Fits(total, grants[n].size, exact) ? ZVO_EINVAL
                                                                : ZVO_OK;
    if (results[chosen[n]] != ZVO_OK) continue;
    ready.push_back(n);
    ready_grants.push_back(&grants[n]);
    ready_pieces.push_back(&pieces[n]);
  }
  std::vector<uint64_t> key_bytes;
  for (size_t n : ready) key_bytes.push_back(chosen_keys[n].size());
  const std::vector<int32_t> copied = CopyOutEach(ready_grants, ready_pieces, nullptr, key_bytes);
  for (engine::ReadGrant& grant : grants) grant.hold.Reset();  // before anything is asked again
  for (size_t r = 0; r < ready.size(); ++r) {
    const size_t n = ready[r];
    results[chosen[n]] = copied[r];
    if (copied[r] != kMoved) continue;
    // Moved under the copy: ask again for this one.
    meta_->Forget(chosen_keys[n], grants[n].stamp);
    engine::ReadGrant grant;
    const int32_t again = meta_->FindForRead(chosen_keys[n], service_id_, &grant);
    results[chosen[n]] = ReadInto(chosen_keys[n], std::move(grant), again, pieces[n], exact);
  }
  return results;
}

KeyInfo ZelvoStore::Impl::Info(const std::string& key) {
  engine::ObjectRecord record = std::move(meta_->Describe({key})[0]);
  if (record.replicas.empty()) return KeyInfo();
  std::vector<int32_t> locations;
  std::vector<int32_t> types;
  std::vector<uint64_t> addresses;
  for (const Location& replica : record.replicas) {
    locations.push_back(replica.service_id);
    types.push_back(replica.medium);
    addresses.push_back(replica.address);
  }
  return KeyInfo(record.size, static_cast<uint32_t>(record.replicas.size()),
                 std::move(locations), std::move(types), std::move(addresses));
}

// ---- two-phase copies ------------------------------------------------------------------------

int32_t ZelvoStore::Impl::Copy(const std::vector<void*>& gva_ptrs,
                               const std::vector<void*>& buffer_ptrs,
                               const std::vector<uint64_t>& sizes, int32_t direct) {
  if (gva_ptrs.size() != buffer_ptrs.size() || gva_ptrs.size() != sizes.size()) {
    return ZVO_EINVAL;
  }
  const bool writes = IsWriteDirection(direct);
  if (!writes && !IsReadDirection(direct)) return ZVO_EINVAL;
  // Every range is checked, and its block pinned, before the first byte moves.
  std::vector<Hold> holds(gva_ptrs.size());
  std::vector<engine::Reach> store_side(gva_ptrs.size());
  std::unique_ptr<engine::xnet::Transfers> transfers;
  for (size_t i = 0; i < gva_ptrs.size(); ++i) {
    const uint64_t address = reinterpret_cast<uint64_t>(gva_ptrs[i]);
    // A read from the store writes into caller memory.
    if (!regions_.Covers(reinterpret_cast<uint64_t>(buffer_ptrs[i]), sizes[i], !writes)) {
      return ZVO_EFAULT;
    }
    const int32_t pinned = meta_->PinRange(address, sizes[i], writes, &holds[i]);
    if (pinned != ZVO_OK) return pinned;
    store_side[i] = meta_->ReachRange(address, sizes[i]);
    if (!transfers && store_side[i].remote) transfers = NewTransfers();
    if (!store_side[i] || (store_side[i].data == nullptr && !transfers)) return ZVO_EFAULT;
  }
  std::vector<engine::CopyPool::Job> copies;
  for (size_t i = 0; i < gva_ptrs.size(); ++i) {
    if (sizes[i] == 0) continue;
    const engine::Reach& at = store_side[i];
    if (at.data == nullptr) {
      if (writes) {
        transfers->Put(at.remote, at.offset, buffer_ptrs[i], sizes[i]);
      } else {
        transfers->Get(at.remote, at.offset, buffer_ptrs[i], sizes[i]);
      }
    } else if (writes) {
      copies.push_back({at.data, buffer_ptrs[i], sizes[i]});
    } else {
      copies.push_back({buffer_ptrs[i], at.data, sizes[i]});
    }
  }
  (writes ? write_pool_ : read_pool_)->Run(copies);
  // The pins hold until every transfer has ended; a copy counts only if its pin held all
  // along (the meta may have let go of it, and of the bytes, while this process stood still).
  int32_t status = !transfers ? ZVO_OK : writes ? AwaitWrites(*transfers) : transfers->Wait();
  for (Hold& hold : holds) {
    const int32_t held = meta_->Unpin(&hold);
    if (status == ZVO_OK && held != ZVO_OK) status = held;
  }
  return status;
}

// ---- repair copies ---------------------------------------------------------------------------

int32_t ZelvoStore::Impl::RepairCopy(const engine::RepairOrder& order) {
  if (!meta_->RepairOrderCurrent(order)) return ZVO_ENOTCONN;
  Hold hold;
  const int32_t pinned = meta_->PinRange(order.target, order.size, /*for_write=*/true, &hold);
  if (pinned != ZVO_OK) return pinned;
  engine::Reach to = meta_->ReachRange(order.target, order.size);
  int32_t status = ZVO_EFAULT;
  if (to.data != nullptr) {  // the target is this service's own segment
    engine::ReadGrant grant;
    grant.size = order.size;
    grant.location = order.source;
    grant.stamp = order.stamp;
    const std::vector<Piece> pieces{{to.data, order.size}};
    status = CopyOutEach({&grant}, {&pieces}, repair_pool_.get())[0];
    if (status == kMoved) status = ZVO_ENOENT;
  }
  // The copy counts only if the pin held all along.
  const int32_t held = meta_->Unpin(&hold);
  return status != ZVO_OK ? status : held;
}

}  // namespace qor::zvo
