// change_journal.cpp: the leader's ring of changes for its followers (see change_journal.h).
#include "ha/change_journal.h"

#include "object.h"

namespace qor::zvo::engine {

ChangeJournal::ChangeJournal(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void ChangeJournal::OnPublished(const std::string& key, const Object& object) {
  if (followers_.load(std::memory_order_seq_cst) == 0) return;
  Record record;
  record.kind = Record::Kind::kPublished;
  record.key = key;
  record.stamp = object.stamp;
  record.size = object.size;
  record.replica_num = object.replica_num;
  record.lease_until_ms = object.lease_until_ms.load(std::memory_order_acquire);
  Append(std::move(record));
}

void ChangeJournal::OnGone(const std::string& key, uint64_t stamp) {
  if (followers_.load(std::memory_order_seq_cst) == 0) return;
  Record record;
  record.kind = Record::Kind::kGone;
  record.key = key;
  record.stamp = stamp;
  Append(std::move(record));
}

void ChangeJournal::OnLeased(const std::string& key, uint64_t stamp, uint64_t until_ms) {
  if (followers_.load(std::memory_order_seq_cst) == 0) return;
  Record record;
  record.kind = Record::Kind::kLeased;
  record.key = key;
  record.stamp = stamp;
  record.lease_until_ms = until_ms;
  Append(std::move(record));
}

void ChangeJournal::Append(Record record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.push_back(std::move(record));
    ++next_seq_;
    if (ring_.size() > capacity_) {
      ring_.pop_front();
      ++first_seq_;
    }
  }
  appended_.notify_all();
}

uint64_t ChangeJournal::Attach() {
  // Counted before the number is taken: a change that skipped recording (it saw no follower)
  // happened before this, under its shard's mutex, so the snapshot taken next finds it.
  followers_.fetch_add(1, std::memory_order_seq_cst);
  std::lock_guard<std::mutex> lock(mutex_);
  return next_seq_;
}

void ChangeJournal::Detach() { followers_.fetch_sub(1, std::memory_order_seq_cst); }

ChangeJournal::Read ChangeJournal::ReadFrom(uint64_t from, size_t max,
                                            std::chrono::milliseconds wait,
                                            std::vector<Record>* out) {
  out->clear();
  std::unique_lock<std::mutex> lock(mutex_);
  appended_.wait_for(lock, wait, [&] { return closed_ || next_seq_ > from || from < first_seq_; });
  if (closed_) return Read::kClosed;
  if (from < first_seq_) return Read::kBehind;
  if (from >= next_seq_) return Read::kNothing;
  const size_t begin = static_cast<size_t>(from - first_seq_);
  const size_t end = std::min(ring_.size(), begin + max);
  out->assign(ring_.begin() + static_cast<std::ptrdiff_t>(begin),
              ring_.begin() + static_cast<std::ptrdiff_t>(end));
  return Read::kRecords;
}

void ChangeJournal::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  appended_.notify_all();
}

uint64_t ChangeJournal::next_seq() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_seq_;
}

}  // namespace qor::zvo::engine
