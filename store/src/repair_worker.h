// repair_worker.h: a client's background copier of the replicas its meta orders after another
// client was lost (see the repair part of meta.h).
//
// Orders arrive on the meta session's thread (Offer, which never blocks); one thread of its own
// copies them, a few at a time, and reports each batch's results in one call. Callers' reads
// and writes never wait for it: it copies on its own thread without the handle's copy pools,
// and holds at most max_queued orders (the meta bounds what one client has in flight anyway;
// orders beyond the bound are dropped and ordered again after their deadline).
#ifndef ZVO_STORE_REPAIR_WORKER_H
#define ZVO_STORE_REPAIR_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "meta_interface.h"

namespace qor::zvo::engine {

class RepairWorker {
 public:
  // Copies one order: 0 when the target holds the object's bytes, checked against its stamp.
  using Copy = std::function<int32_t(const RepairOrder&)>;
  // Reports results[i] for ids[i].
  using Report =
      std::function<void(const std::vector<uint64_t>& ids, const std::vector<int32_t>& results)>;

  RepairWorker(Copy copy, Report report, size_t max_queued);
  // Stop()s.
  ~RepairWorker();
  RepairWorker(const RepairWorker&) = delete;
  RepairWorker& operator=(const RepairWorker&) = delete;

  // Queues `orders` (those beyond max_queued are dropped); never blocks on a copy.
  void Offer(std::vector<RepairOrder> orders);
  // Ends the thread after the copy in progress (reported); queued orders are dropped. Idempotent.
  void Stop();

  // Orders copied and reported so far (for tests and logs).
  uint64_t copied() const;

 private:
  void Run();

  const Copy copy_;
  const Report report_;
  const size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<RepairOrder> queue_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  uint64_t copied_ = 0;            // guarded by mutex_
  std::thread thread_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_REPAIR_WORKER_H
