// lease_expiry.h: when leased objects come back within eviction's reach.
//
// A leased object's blocks are taken off their segments' LRU lists (Segment::Hold) when it is
// leased, so that no eviction walks them; this unit remembers to look at the object again when
// its lease may have ended, and then returns its blocks to the back of the LRU lists
// (Segment::Unhold). Nothing here decides whether an object may go: eviction and removal check
// the object's lease themselves, under its index shard's mutex. This unit only keeps leased
// objects out of eviction's way and makes sure none stays out after its lease ended.
//
// Expiry is lazy. An object has one live entry, whose due time it records
// (Object::lease_due_ms); a renewal only moves the object's lease_until_ms forward and files
// nothing. When the live entry comes due it is checked against the lease as it is then: still
// leased (renewed since), it is filed again at the new end; ended or dropped, the blocks go
// back. A lease that ends before the live entry is due (a lease dropped, then a shorter one
// taken) files a new live entry; the old one is stale and ignored when it comes due. So a
// renewal costs one atomic update, and an object renewed all the time costs one look here per
// lease period.
//
// Entries are grouped by due time in slots of kSlotMs in an ordered map: filing a batch that
// ends together is one slot look-up and an append; taking what is due reads from the first
// slots only. Entries hold their objects weakly: an object that left the index and every reader
// is freed at once (its control block stays until the entry comes due, a few dozen bytes). An
// object that replaces another in the index (Meta::Successor) is filed anew.
//
// A timer thread (started by the first filing) expires entries as they come due, so neither
// puts nor lease calls pay for the renewals of others; Expire may also be called directly (the
// meta's duties, a write that finds nothing else to evict). Concurrent Expire calls are safe:
// each entry is taken by one, and the object's lease_due_ms decides with compare-and-swap.
//
// Locks: mutex_ is a leaf (nothing else is taken under it), so filing is allowed under an index
// shard mutex. Expire takes the segments' mutexes, never with mutex_ held.
#ifndef ZVO_STORE_LEASE_EXPIRY_H
#define ZVO_STORE_LEASE_EXPIRY_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "object.h"

namespace qor::zvo::engine {

class LeaseExpiry {
 public:
  // Granularity of due times: an entry comes due up to this much after the lease it was filed
  // for ends (never before).
  static constexpr uint64_t kSlotMs = 8;

  LeaseExpiry() = default;
  // Stops the timer thread (waiting for the step it may be in).
  ~LeaseExpiry();
  LeaseExpiry(const LeaseExpiry&) = delete;
  LeaseExpiry& operator=(const LeaseExpiry&) = delete;

  // Makes `object`'s live entry one due at `until_ms` unless it has one due no later: true when
  // the caller must then File the object at `until_ms` (alone or in a batch of that time).
  static bool Claim(Object& object, uint64_t until_ms);
  // Claim at the object's current lease end, and File when claimed. Call after taking the
  // object's blocks off the LRU lists (or finding them off), never before.
  void Track(const ObjectPtr& object);
  // Files `objects`, each of which Claim answered true for at `until_ms`.
  void File(std::vector<std::weak_ptr<Object>> objects, uint64_t until_ms);

  // Looks at up to `limit` entries due by `now_ms`: objects still leased are filed again at
  // their lease's end, the others' blocks go back to their LRU lists. Answers how many objects'
  // blocks went back.
  size_t Expire(uint64_t now_ms, size_t limit);
  // True when an entry may be due by `now_ms` (lock-free; a cheap check before Expire).
  bool AnyDue(uint64_t now_ms) const {
    return now_ms >= next_due_ms_.load(std::memory_order_acquire);
  }
  // Entries filed, stale ones included (for tests and figures).
  size_t size() const;

 private:
  // Entries of one due time.
  struct Slot {
    uint64_t due_ms = 0;
    std::vector<std::weak_ptr<Object>> objects;
  };
  static uint64_t SlotOf(uint64_t until_ms);
  // The timer thread: expires due entries a step at a time, sleeps until the first slot.
  void RunTimer();
  // Moves up to `limit` entries due by `now_ms` into `due`.
  void TakeDue(uint64_t now_ms, size_t limit, std::vector<Slot>* due);

  mutable std::mutex mutex_;
  // guarded by mutex_; slot due time -> the objects to look at then
  std::map<uint64_t, std::vector<std::weak_ptr<Object>>> slots_;
  size_t size_ = 0;                                // guarded by mutex_
  std::atomic<uint64_t> next_due_ms_{UINT64_MAX};  // the first slot's due time; set under mutex_
  std::condition_variable wake_;  // the timer's: an earlier slot was filed, or stop
  std::thread timer_;  // guarded by mutex_; started by the first File (in this process)
  pid_t timer_pid_ = 0;           // guarded by mutex_; the process that started it
  bool stopping_ = false;         // guarded by mutex_
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_LEASE_EXPIRY_H
