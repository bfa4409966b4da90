// copy_pool.cpp: see copy_pool.h.
#include "copy_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qor::zvo::engine {

struct CopyPool::Batch {
  std::vector<Job> slices;
  std::atomic<size_t> next{0};  // the next slice to take
  std::atomic<size_t> done{0};  // slices copied
  std::mutex mutex;             // pairs with finished
  std::condition_variable finished;
};

CopyPool::CopyPool(unsigned threads) : threads_(std::max(threads, 1u)) {}

CopyPool::~CopyPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void CopyPool::Drain(Batch& batch) {
  const size_t count = batch.slices.size();
  for (;;) {
    const size_t i = batch.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return;
    const Job& slice = batch.slices[i];
    std::memcpy(slice.to, slice.from, slice.size);
    // The last slice wakes the batch's caller; its copies happen before (release).
    if (batch.done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      std::lock_guard<std::mutex> lock(batch.mutex);
      batch.finished.notify_all();
    }
  }
}

void CopyPool::Run(const std::vector<Job>& jobs) {
  uint64_t total = 0;
  for (const Job& job : jobs) total += job.size;
  if (threads_ == 1 || total < kShareBytes) {
    for (const Job& job : jobs) {
      if (job.size != 0) std::memcpy(job.to, job.from, job.size);
    }
    return;
  }
  auto batch = std::make_shared<Batch>();
  // Slices small enough that every thread gets a share of even one large object.
  const uint64_t slice = std::clamp<uint64_t>(total / (threads_ * 4), 64 << 10, kSliceBytes);
  for (const Job& job : jobs) {
    for (uint64_t at = 0; at < job.size; at += slice) {
      const uint64_t n = std::min(slice, job.size - at);
      batch->slices.push_back(
          {static_cast<uint8_t*>(job.to) + at, static_cast<const uint8_t*>(job.from) + at, n});
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (workers_.empty()) {
      for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    }
    queue_.push_back(batch);
  }
  wake_.notify_all();
  Drain(*batch);
  std::unique_lock<std::mutex> lock(batch->mutex);
  batch->finished.wait(lock, [&] {
    return batch->done.load(std::memory_order_acquire) == batch->slices.size();
  });
}

void CopyPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Batch> batch = queue_.front();
    // Every slice is taken (the rest are being copied): the batch leaves the queue.
    if (batch->next.load(std::memory_order_relaxed) >= batch->slices.size()) {
      queue_.pop_front();
      continue;
    }
    lock.unlock();
    Drain(*batch);
    lock.lock();
    if (!queue_.empty() && queue_.front() == batch) queue_.pop_front();
  }
}

}  // namespace qor::zvo::engine
