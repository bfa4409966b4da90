// stamp_mirror.cpp: stamp writes to other hosts' segments, a round at a time (see
// stamp_mirror.h).
#include "rpc/stamp_mirror.h"

#include <zvo/zelvo_store.h>

#include <algorithm>
#include <utility>

namespace qor::zvo::engine {

using xnet::Transfers;

void StampMirror::Record(const std::shared_ptr<const Target>& target, uint64_t offset,
                         const void* from, uint64_t length, bool commits) {
  if (!target || length == 0) return;
  std::string bytes(static_cast<const char*>(from), length);
  std::lock_guard<std::mutex> lock(mutex_);
  Pending& pending = pending_[target.get()];
  if (!pending.target) pending.target = target;
  (commits ? pending.words : pending.fields)[offset] = std::move(bytes);
  ++recorded_;
}

namespace {

// The pieces of `writes`, each pointing into its bytes.
void AddPieces(const std::map<uint64_t, std::string>& writes,
               std::vector<Transfers::RunPiece>* pieces) {
  for (const auto& [offset, bytes] : writes) pieces->push_back({offset, bytes.data(), bytes.size()});
}

}  // namespace

std::vector<std::shared_ptr<const StampMirror::Target>> StampMirror::Land(
    const std::vector<Pending>& round, uint32_t timeout_ms) {
  struct Posting {
    const Pending* pending;
    std::unique_ptr<Transfers> transfers;
    // More pieces than one message takes: the fields go first, and the stamp words only once
    // all of them have landed (messages of one round may land in any order).
    bool split = false;
    bool failed = false;
    std::vector<Transfers::RunPiece> pieces;
  };
  const auto post = [](Posting& posting) {
    const std::vector<Transfers::RunPiece>& all = posting.pieces;
    for (size_t begin = 0; begin < all.size(); begin += Transfers::kMaxRunPieces) {
      const size_t end = std::min(all.size(), begin + Transfers::kMaxRunPieces);
      posting.transfers->PutRun(posting.pending->target->region,
                                std::vector<Transfers::RunPiece>(all.begin() + begin,
                                                                 all.begin() + end));
    }
  };
  std::vector<Posting> postings(round.size());
  for (size_t i = 0; i < round.size(); ++i) {
    Posting& posting = postings[i];
    const Pending& pending = round[i];
    posting.pending = &pending;
    posting.transfers = std::make_unique<Transfers>(pending.target->transport, timeout_ms);
    posting.split = pending.fields.size() + pending.words.size() > Transfers::kMaxRunPieces;
    AddPieces(pending.fields, &posting.pieces);
    if (!posting.split) AddPieces(pending.words, &posting.pieces);
    post(posting);
  }
  // Every owner's message is in flight before the first wait: the round takes one round trip.
  for (Posting& posting : postings) posting.failed = posting.transfers->Wait() != ZVO_OK;
  for (Posting& posting : postings) {
    if (!posting.split || posting.failed) continue;
    posting.pieces.clear();
    AddPieces(posting.pending->words, &posting.pieces);
    post(posting);
  }
  for (Posting& posting : postings) {
    if (posting.split && !posting.failed) posting.failed = posting.transfers->Wait() != ZVO_OK;
  }
  std::vector<std::shared_ptr<const Target>> failed;
  for (const Posting& posting : postings) {
    if (posting.failed) failed.push_back(posting.pending->target);
  }
  return failed;
}

std::vector<std::shared_ptr<const StampMirror::Target>> StampMirror::Settle(
    uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t mine = recorded_;
  while (covered_ < mine) {
    if (posting_) {
      round_ended_.wait(lock);
      continue;
    }
    posting_ = true;
    const uint64_t upto = recorded_;
    std::vector<Pending> round;
    round.reserve(pending_.size());
    for (auto& [key, pending] : pending_) round.push_back(std::move(pending));
    pending_.clear();
    ++rounds_;
    lock.unlock();
    std::vector<std::shared_ptr<const Target>> failed;
    try {
      failed = Land(round, timeout_ms);
    } catch (...) {
      // No memory to post with: nothing of the round can be said to have landed.
      for (const Pending& pending : round) failed.push_back(pending.target);
    }
    lock.lock();
    for (auto& target : failed) failed_.emplace(target.get(), std::move(target));
    covered_ = upto;
    posting_ = false;
    round_ended_.notify_all();
  }
  std::vector<std::shared_ptr<const Target>> failed;
  for (const auto& [key, target] : failed_) failed.push_back(target);
  return failed;
}

void StampMirror::Forget(const Target* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(target);
  failed_.erase(target);
}

uint64_t StampMirror::rounds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rounds_;
}

}  // namespace qor::zvo::engine
