// copy_pool.h: the threads that move one call's bytes within this host.
//
// A batch of copies (a batch_get_into of 64 blocks, one put of a large object) is split into
// slices that the calling thread and the pool's workers take in turn, so one call moves its bytes
// at the speed of several cores. Small batches are copied by the caller alone: waking a worker
// costs more than copying a few pages. Several callers may run batches at once; workers help the
// oldest batch first, and every caller works on its own batch until it is done, so no batch ever
// waits for a worker.
#ifndef ZVO_STORE_COPY_POOL_H
#define ZVO_STORE_COPY_POOL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qor::zvo::engine {

class CopyPool {
 public:
  // One memcpy: `size` bytes from `from` to `to`.
  struct Job {
    void* to;
    const void* from;
    uint64_t size;
  };

  // A pool of `threads` copying threads, the caller's included (1: the caller alone; 0 is taken
  // as 1). Workers start on the first batch large enough to share.
  explicit CopyPool(unsigned threads);
  // Waits for no batch (callers are gone by then) and stops the workers.
  ~CopyPool();
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  // Runs every job and returns when all bytes are copied. The jobs' memory stays valid meanwhile
  // (the caller holds it).
  void Run(const std::vector<Job>& jobs);

  unsigned threads() const { return threads_; }

  // Batches under this many bytes are copied by the caller alone; slices are at most this
  // large, so an object several times larger still reaches every thread.
  static constexpr uint64_t kShareBytes = 256 << 10;
  static constexpr uint64_t kSliceBytes = 1 << 20;

 private:
  struct Batch;
  void Work();
  // Copies slices of `batch` until none is left to take.
  static void Drain(Batch& batch);

  const unsigned threads_;
  std::mutex mutex_;  // guards queue_, workers_, stopping_
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;  // batches with slices left to take
  std::vector<std::thread> workers_;          // started once, on the first shared batch
  bool stopping_ = false;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_COPY_POOL_H
