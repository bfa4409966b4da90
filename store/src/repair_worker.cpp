// repair_worker.cpp: a client's background copier of repair orders (see repair_worker.h).
#include "repair_worker.h"

#include "logging.h"

namespace qor::zvo::engine {
namespace {

// Orders copied before their results are reported together.
constexpr size_t kReportBatch = 16;

}  // namespace

RepairWorker::RepairWorker(Copy copy, Report report, size_t max_queued)
    : copy_(std::move(copy)), report_(std::move(report)), max_queued_(max_queued) {
  thread_ = std::thread([this] { Run(); });
}

RepairWorker::~RepairWorker() { Stop(); }

void RepairWorker::Offer(std::vector<RepairOrder> orders) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    for (RepairOrder& order : orders) {
      if (queue_.size() >= max_queued_) {
        ++dropped;
        continue;
      }
      queue_.push_back(std::move(order));
    }
  }
  wake_.notify_one();
  if (dropped > 0) Logger().warn("repair: {} orders dropped (queue full)", dropped);
}

void RepairWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint64_t RepairWorker::copied() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copied_;
}

void RepairWorker::Run() {
  std::vector<uint64_t> ids;
  std::vector<int32_t> results;
  for (;;) {
    std::vector<RepairOrder> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      while (!queue_.empty() && batch.size() < kReportBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    ids.clear();
    results.clear();
    for (const RepairOrder& order : batch) {
      ids.push_back(order.id);
      results.push_back(copy_(order));
      if (results.back() != ZVO_OK) {
        Logger().warn("repair: copying an object of {} bytes from service {} failed ({})",
                      order.size, order.source.service_id, results.back());
      }
    }
    report_(ids, results);
    std::lock_guard<std::mutex> lock(mutex_);
    copied_ += batch.size();
  }
}

}  // namespace qor::zvo::engine
