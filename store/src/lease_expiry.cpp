// lease_expiry.cpp: lazy expiry of leases, slots of due times (see lease_expiry.h).
#include "lease_expiry.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "clock.h"

namespace qor::zvo::engine {
namespace {

// Entries the timer looks at per step (its lock is let go between steps).
constexpr size_t kTimerStep = 4096;
// The longest the timer sleeps with nothing due (a filing of an earlier slot wakes it).
constexpr uint64_t kTimerIdleMs = 1000;

}  // namespace

LeaseExpiry::~LeaseExpiry() {
  std::thread timer;
  pid_t started_by = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    timer = std::move(timer_);
    started_by = timer_pid_;
  }
  wake_.notify_all();
  if (!timer.joinable()) return;
  if (started_by == getpid()) {
    timer.join();
  } else {
    // A forked child's copy: the thread exists only in the parent. Let the handle go unjoined.
    new std::thread(std::move(timer));
  }
}

void LeaseExpiry::RunTimer() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const uint64_t now = NowMs();
    const uint64_t due = slots_.empty() ? UINT64_MAX : slots_.begin()->first;
    if (due > now) {
      wake_.wait_for(lock, std::chrono::milliseconds(std::min(due - now, kTimerIdleMs)));
      continue;
    }
    lock.unlock();
    Expire(now, kTimerStep);
    lock.lock();
  }
}

uint64_t LeaseExpiry::SlotOf(uint64_t until_ms) {
  const uint64_t rest = until_ms % kSlotMs;
  if (rest == 0) return until_ms;
  return until_ms > UINT64_MAX - (kSlotMs - rest) ? UINT64_MAX : until_ms + (kSlotMs - rest);
}

bool LeaseExpiry::Claim(Object& object, uint64_t until_ms) {
  const uint64_t slot = SlotOf(until_ms);
  if (slot == 0) return false;  // no lease
  uint64_t due = object.lease_due_ms.load(std::memory_order_acquire);
  while (due == 0 || due > slot) {
    if (object.lease_due_ms.compare_exchange_weak(due, slot, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

void LeaseExpiry::Track(const ObjectPtr& object) {
  const uint64_t until = object->lease_until_ms.load(std::memory_order_acquire);
  if (!Claim(*object, until)) return;
  std::vector<std::weak_ptr<Object>> one;
  one.emplace_back(object);
  File(std::move(one), until);
}

void LeaseExpiry::File(std::vector<std::weak_ptr<Object>> objects, uint64_t until_ms) {
  if (objects.empty()) return;
  const uint64_t slot = SlotOf(until_ms);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  if (!timer_.joinable() || timer_pid_ != getpid()) {
    // In a forked child the handle is the parent's: its thread does not run here.
    if (timer_.joinable()) new std::thread(std::move(timer_));
    timer_pid_ = getpid();
    timer_ = std::thread(&LeaseExpiry::RunTimer, this);
  }
  const bool earliest = slots_.empty() || slot < slots_.begin()->first;
  size_ += objects.size();
  std::vector<std::weak_ptr<Object>>& entries = slots_[slot];
  if (entries.empty()) {
    entries = std::move(objects);
  } else {
    entries.insert(entries.end(), std::make_move_iterator(objects.begin()),
                   std::make_move_iterator(objects.end()));
  }
  next_due_ms_.store(slots_.begin()->first, std::memory_order_release);
  if (earliest) wake_.notify_one();
}

void LeaseExpiry::TakeDue(uint64_t now_ms, size_t limit, std::vector<Slot>* due) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (limit > 0 && !slots_.empty() && slots_.begin()->first <= now_ms) {
    auto first = slots_.begin();
    Slot taken;
    taken.due_ms = first->first;
    if (first->second.size() <= limit) {
      taken.objects = std::move(first->second);
      slots_.erase(first);
    } else {
      // The slot's last `limit` entries; the others wait for the next call.
      const auto from = first->second.end() - static_cast<std::ptrdiff_t>(limit);
      taken.objects.assign(std::make_move_iterator(from),
                           std::make_move_iterator(first->second.end()));
      first->second.erase(from, first->second.end());
    }
    limit -= taken.objects.size();
    size_ -= taken.objects.size();
    due->push_back(std::move(taken));
  }
  next_due_ms_.store(slots_.empty() ? UINT64_MAX : slots_.begin()->first,
                     std::memory_order_release);
}

size_t LeaseExpiry::Expire(uint64_t now_ms, size_t limit) {
  if (!AnyDue(now_ms)) return 0;
  std::vector<Slot> due;
  TakeDue(now_ms, limit, &due);
  size_t returned = 0;
  // Renewed objects are filed again in runs of one due time (a batch renewal gives long runs).
  std::vector<std::weak_ptr<Object>> renewed;
  uint64_t renewed_until = 0;
  for (Slot& slot : due) {
    for (std::weak_ptr<Object>& entry : slot.objects) {
      const ObjectPtr object = entry.lock();
      if (!object) continue;  // gone, and its blocks with it (a successor has its own entry)
      uint64_t expected = slot.due_ms;
      if (object->lease_due_ms.load(std::memory_order_acquire) != expected) continue;  // stale
      const uint64_t until = object->lease_until_ms.load(std::memory_order_acquire);
      if (now_ms < until) {
        // Renewed since it was filed: the entry moves to the lease's new end (unless another
        // filing replaced it meanwhile).
        if (!object->lease_due_ms.compare_exchange_strong(expected, SlotOf(until),
                                                          std::memory_order_acq_rel)) {
          continue;
        }
        if (!renewed.empty() && SlotOf(until) != SlotOf(renewed_until)) {
          File(std::move(renewed), renewed_until);
          renewed.clear();
        }
        renewed_until = until;
        renewed.push_back(std::move(entry));
        continue;
      }
      if (!object->lease_due_ms.compare_exchange_strong(expected, 0,
                                                        std::memory_order_acq_rel)) {
        continue;  // a lease taken meanwhile filed its own entry
      }
      for (const BlockRef& replica : object->replicas) replica.segment()->Unhold(replica);
      ++returned;
      // Leased again after the look above, by a call that found this entry live and filed
      // nothing: file it now.
      if (object->leased(now_ms)) Track(object);
    }
  }
  File(std::move(renewed), renewed_until);
  return returned;
}

size_t LeaseExpiry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

}  // namespace qor::zvo::engine
