// change_mirror.cpp: a standby's mirror of the leader's changes (see change_mirror.h).
#include "ha/change_mirror.h"

#include "clock.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

void ChangeMirror::ApplyRecord(const pb::ChangeRecord& record, uint64_t now_ms,
                               Entries* entries) {
  const uint64_t lease_until =
      record.lease_left_ms() == 0 ? 0 : SaturatingAdd(now_ms, record.lease_left_ms());
  switch (record.kind()) {
    case pb::ChangeRecord::PUBLISHED:
      (*entries)[record.key()] = Entry{record.stamp(), record.size(), record.replica_num(),
                                       lease_until};
      return;
    case pb::ChangeRecord::GONE: {
      auto it = entries->find(record.key());
      if (it != entries->end() && it->second.stamp == record.stamp()) entries->erase(it);
      return;
    }
    case pb::ChangeRecord::LEASED: {
      auto it = entries->find(record.key());
      if (it != entries->end() && it->second.stamp == record.stamp()) {
        it->second.lease_until_ms = lease_until;
      }
      return;
    }
    default:
      return;  // a kind of a newer leader: nothing this mirror keeps
  }
}

ChangeMirror::Verdict ChangeMirror::Apply(const pb::ChangeBatch& batch, uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (batch.term() < term_) return Verdict::kOlderTerm;
  if (batch.snapshot()) {
    if (!staging_open_) {
      staging_.clear();
      staging_open_ = true;
      staging_term_ = batch.term();
      staging_seq_ = batch.seq();
    } else if (batch.term() != staging_term_ || batch.seq() != staging_seq_) {
      // Parts of two snapshots: neither is whole.
      staging_.clear();
      staging_open_ = false;
      synced_ = false;
      return Verdict::kResync;
    }
    for (const pb::ChangeRecord& record : batch.records()) {
      ApplyRecord(record, now_ms, &staging_);
    }
    if (batch.snapshot_done()) {
      entries_.swap(staging_);
      staging_.clear();
      staging_open_ = false;
      term_ = staging_term_;
      next_seq_ = staging_seq_;
      synced_ = true;
    }
    return Verdict::kApplied;
  }
  if (!synced_ || staging_open_ || batch.term() != term_ || batch.seq() != next_seq_) {
    synced_ = false;
    staging_.clear();
    staging_open_ = false;
    return Verdict::kResync;
  }
  for (const pb::ChangeRecord& record : batch.records()) ApplyRecord(record, now_ms, &entries_);
  next_seq_ += static_cast<uint64_t>(batch.records_size());
  return Verdict::kApplied;
}

void ChangeMirror::StreamLost() {
  std::lock_guard<std::mutex> lock(mutex_);
  staging_.clear();
  staging_open_ = false;
  synced_ = false;
}

uint64_t ChangeMirror::LeaseEnd(const std::string& key, uint64_t stamp) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.stamp != stamp) return 0;
  return it->second.lease_until_ms;
}

ChangeMirror::Figures ChangeMirror::figures(uint64_t now_ms) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Figures figures;
  figures.synced = synced_;
  figures.term = term_;
  figures.objects = entries_.size();
  for (const auto& [key, entry] : entries_) figures.leased += entry.lease_until_ms > now_ms;
  return figures;
}

size_t ChangeMirror::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

uint64_t ChangeMirror::term() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return term_;
}

bool ChangeMirror::synced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return synced_;
}

}  // namespace qor::zvo::engine
