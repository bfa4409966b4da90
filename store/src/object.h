// object.h: one committed object: its size, its replicas and its access state.
//
// The replica list never changes after the object is published; a change of placement (a
// service leaving) publishes a new Object that shares the surviving blocks, so a reader that
// pinned the old one keeps valid memory. The lease and the transfer count are atomics because
// they change while the object is shared. How recently it was used is kept by its blocks'
// places on their segments' LRU lists (segment.h).
#ifndef ZVO_STORE_OBJECT_H
#define ZVO_STORE_OBJECT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "segment.h"

namespace qor::zvo::engine {

// The blocks of an object's replicas, fixed once built. One replica (the common case) is kept
// inline; more go to one array. Iterable as contiguous BlockRefs.
class ReplicaList {
 public:
  ReplicaList() = default;
  explicit ReplicaList(std::vector<BlockRef> blocks)
      : count_(static_cast<uint32_t>(blocks.size())) {
    if (count_ == 1) {
      single_ = std::move(blocks[0]);
    } else if (count_ > 1) {
      many_.reset(new BlockRef[count_]);
      for (uint32_t i = 0; i < count_; ++i) many_[i] = std::move(blocks[i]);
    }
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const BlockRef* begin() const { return count_ > 1 ? many_.get() : &single_; }
  const BlockRef* end() const { return begin() + count_; }
  const BlockRef& operator[](size_t i) const { return begin()[i]; }
  const BlockRef& front() const { return *begin(); }

 private:
  BlockRef single_;
  std::unique_ptr<BlockRef[]> many_;
  uint32_t count_ = 0;
};

struct Object {
  uint64_t size = 0;
  uint64_t stamp = 0;                       // unique in the store; written into stamped blocks
  std::atomic<uint64_t> directory_hash{0};  // its slot's hash in a shared directory; 0: none
  ReplicaList replicas;                     // one block per replica, each on its own service
  // The replicas it was put with: a successor that lost some (their service left) is brought
  // back up to this many by repair (meta.h, RunRepairs).
  uint32_t replica_num = 1;
  std::atomic<uint64_t> lease_until_ms{0};  // leased while NowMs() < lease_until_ms
  std::atomic<uint32_t> transfers{0};       // copies in progress (pins against eviction)
  // When the object's live entry in its meta's LeaseExpiry (lease_expiry.h) comes due, which
  // brings its blocks back to the LRU lists once the lease ends; 0: it has none. Other entries
  // of the object found due are stale and ignored.
  std::atomic<uint64_t> lease_due_ms{0};

  bool leased(uint64_t now_ms) const {
    return now_ms < lease_until_ms.load(std::memory_order_acquire);
  }
  bool pinned() const { return transfers.load(std::memory_order_acquire) != 0; }
  // Extends the lease to `until_ms` unless it already lasts longer; answers the lease's end
  // before the call.
  uint64_t ExtendLease(uint64_t until_ms) {
    uint64_t current = lease_until_ms.load(std::memory_order_relaxed);
    while (current < until_ms &&
           !lease_until_ms.compare_exchange_weak(current, until_ms, std::memory_order_acq_rel)) {
    }
    return current;
  }
};

using ObjectPtr = std::shared_ptr<Object>;

// A transfer's hold on an object: keeps it alive and out of eviction's reach until destroyed.
class PinnedObject {
 public:
  PinnedObject() = default;
  explicit PinnedObject(ObjectPtr object) : object_(std::move(object)) {}
  PinnedObject(PinnedObject&&) noexcept = default;
  PinnedObject& operator=(PinnedObject&& other) noexcept {
    if (this != &other) {
      Release();
      object_ = std::move(other.object_);
    }
    return *this;
  }
  PinnedObject(const PinnedObject&) = delete;
  ~PinnedObject() { Release(); }
  explicit operator bool() const { return object_ != nullptr; }
  Object* operator->() const { return object_.get(); }
  // Hands the object over still pinned: whoever takes it ends the transfer itself.
  ObjectPtr Detach() { return std::move(object_); }
  Object& operator*() const { return *object_; }

 private:
  void Release() {
    if (object_) object_->transfers.fetch_sub(1, std::memory_order_acq_rel);
    object_.reset();
  }

  ObjectPtr object_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBJECT_H
