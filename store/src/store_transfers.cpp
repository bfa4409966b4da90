// store_transfers.cpp: a handle's data path: puts, gets, direct and two-phase copies (see
// store_handle.h). Every copy runs outside every lock, with one memcpy per contiguous piece,
// while the handle holds the grant that keeps the store's side of it in place.
#include <algorithm>
#include <cstring>
#include <new>

#include "logging.h"
#include "segment_memory.h"
#include "store_handle.h"

namespace qor::zvo {

using engine::Hold;
using engine::Location;
using engine::MappedSegments;

namespace {

bool IsReadDirection(int32_t direct) {
  return direct == XMEM_BM_COPY_STORE_TO_DEVICE || direct == XMEM_BM_COPY_STORE_TO_HOST;
}
bool IsWriteDirection(int32_t direct) {
  return direct == XMEM_BM_COPY_DEVICE_TO_STORE || direct == XMEM_BM_COPY_HOST_TO_STORE;
}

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

// ---- writes ----------------------------------------------------------------------------------

int32_t ZelvoStore::Impl::PutPieces(const std::string& key, const std::vector<Piece>& pieces,
                                    const ReplicateConfig& config) {
  uint64_t total = 0;
  if (!TotalSize(pieces, &total)) return ZVO_EINVAL;
  // Objects are immutable: refuse before placing and copying anything.
  if (meta_->Contains(key)) return ZVO_EEXIST;
  for (int attempt = 0;; ++attempt) {
    engine::WriteGrant grant;
    const int32_t placed = meta_->Place(total, config, service_id_, &grant);
    if (placed != ZVO_OK) return placed;
    for (const Location& replica : grant.replicas) {
      uint8_t* to = MappedSegments::Translate(replica.address, total);
      if (to == nullptr) return ZVO_EFAULT;
      for (const Piece& piece : pieces) {
        if (piece.size == 0) continue;
        std::memcpy(to, piece.data, piece.size);
        to += piece.size;
      }
    }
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

int32_t ZelvoStore::Impl::PutBuffer(const std::string& key, const zvo_buffer& buffer,
                                    const ReplicateConfig& config) {
  if (buffer.version != ZVO_BUFFER_VERSION) return ZVO_EINVAL;
  if (buffer.addr == nullptr && buffer.len != 0) return ZVO_EINVAL;
  return PutPieces(key, {{static_cast<uint8_t*>(buffer.addr), buffer.len}}, config);
}

// ---- reads -----------------------------------------------------------------------------------

zvo_buffer ZelvoStore::Impl::GetBuffer(const std::string& key) {
  zvo_buffer buffer;
  engine::ReadGrant grant;
  if (meta_->FindForRead(key, service_id_, &grant) != ZVO_OK) return buffer;
  const uint8_t* from = MappedSegments::Translate(grant.location.address, grant.size);
  if (from == nullptr) return buffer;
  uint8_t* data = new (std::nothrow) uint8_t[grant.size];
  if (data == nullptr) {
    engine::Logger().error("Get: no memory for a block of {} bytes", grant.size);
    return buffer;
  }
  std::memcpy(data, from, grant.size);
  buffer.addr = data;
  buffer.len = grant.size;
  return buffer;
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
  if (found != ZVO_OK) return found;
  if (exact ? total != grant.size : total < grant.size) return ZVO_EINVAL;
  const uint8_t* from = MappedSegments::Translate(grant.location.address, grant.size);
  if (from == nullptr) return ZVO_EFAULT;
  uint64_t left = grant.size;
  for (const Piece& piece : pieces) {
    const uint64_t n = std::min(piece.size, left);
    if (n == 0) continue;
    std::memcpy(piece.data, from, n);
    from += n;
    left -= n;
  }
  return ZVO_OK;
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
  std::vector<uint8_t*> store_side(gva_ptrs.size());
  for (size_t i = 0; i < gva_ptrs.size(); ++i) {
    const uint64_t address = reinterpret_cast<uint64_t>(gva_ptrs[i]);
    // A read from the store writes into caller memory.
    if (!regions_.Covers(reinterpret_cast<uint64_t>(buffer_ptrs[i]), sizes[i], !writes)) {
      return ZVO_EFAULT;
    }
    const int32_t pinned = meta_->PinRange(address, sizes[i], writes, &holds[i]);
    if (pinned != ZVO_OK) return pinned;
    store_side[i] = MappedSegments::Translate(address, sizes[i]);
    if (store_side[i] == nullptr) return ZVO_EFAULT;
  }
  for (size_t i = 0; i < gva_ptrs.size(); ++i) {
    if (sizes[i] == 0) continue;
    if (writes) {
      std::memcpy(store_side[i], buffer_ptrs[i], sizes[i]);
    } else {
      std::memcpy(buffer_ptrs[i], store_side[i], sizes[i]);
    }
  }
  return ZVO_OK;
}

}  // namespace qor::zvo
