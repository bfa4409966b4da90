// stamp_mirror.cpp: stamp writes to other hosts' segments, a round at a time (see
// stamp_mirror.h).
#include "rpc/stamp_mirror.h"

#include <zvo/zelvo_store.h>

#include <algorithm>
#include <utility>

#include "clock.h"

namespace qor::zvo::engine {

using xnet::Transfers;

void StampMirror::Record(const std::shared_ptr<const Target>& target, uint64_t offset,
                         const void* from, uint64_t length, bool commits) {
  if (!target || length == 0) return;
  std::string bytes(static_cast<const char*>(from), length);
  std::lock_guard<std::mutex> lock(mutex_);
  Pending& pending = pending_[target.get()];
  if (!pending.target) pending.target = target;
  pending.writes[offset] = Write{std::move(bytes), commits};
  ++recorded_;
}

// The messages of one target's round: its writes in address order, cut into groups of at most
// kMaxRunPieces, never between two writes that touch (a stamp word and the fields and key right
// after it), each group listed with its other writes before its stamp words. Groups may land in
// any order: each holds all there is of its stamps.
std::vector<std::vector<Transfers::RunPiece>> StampMirror::Messages(
    const std::map<uint64_t, Write>& writes) {
  std::vector<std::map<uint64_t, Write>::const_iterator> all;
  all.reserve(writes.size());
  for (auto it = writes.begin(); it != writes.end(); ++it) all.push_back(it);
  const auto touch = [&](size_t i) {  // write i ends where write i + 1 begins
    return all[i]->first + all[i]->second.bytes.size() == all[i + 1]->first;
  };
  std::vector<std::vector<Transfers::RunPiece>> messages;
  size_t begin = 0;
  while (begin < all.size()) {
    size_t end = std::min(all.size(), begin + Transfers::kMaxRunPieces);
    if (end < all.size()) {
      // Back off to a gap; a group that is one unbroken range throughout is cut where it fills.
      size_t cut = end;
      while (cut > begin && touch(cut - 1)) --cut;
      if (cut > begin) end = cut;
    }
    std::vector<Transfers::RunPiece> message;
    message.reserve(end - begin);
    for (bool commits : {false, true}) {
      for (size_t i = begin; i < end; ++i) {
        const auto& [offset, write] = *all[i];
        if (write.commits != commits) continue;
        message.push_back({offset, write.bytes.data(), write.bytes.size()});
      }
    }
    messages.push_back(std::move(message));
    begin = end;
  }
  return messages;
}

std::vector<std::shared_ptr<const StampMirror::Target>> StampMirror::Land(
    const std::vector<Pending>& round, uint32_t timeout_ms) {
  std::vector<std::unique_ptr<Transfers>> batches;
  // The pieces point into `round`; each message's list stays until its batch's Wait.
  std::vector<std::vector<std::vector<Transfers::RunPiece>>> messages;
  for (const Pending& pending : round) {
    batches.push_back(std::make_unique<Transfers>(pending.target->transport, timeout_ms));
    // Every call of the service waits for the round: an owner that does not answer in time is
    // given up at the deadline, not after a grace.
    batches.back()->set_prompt();
    messages.push_back(Messages(pending.writes));
    for (const auto& message : messages.back()) {
      batches.back()->PutRun(pending.target->region, message);
    }
  }
  // Every owner's messages are in flight before the first wait: a round takes one round trip.
  // The owners are waited for in turn within one deadline: owners that do not answer (paused,
  // or on a host cut off) hold the round up for the timeout once, not once each.
  const uint64_t deadline = NowMs() + timeout_ms;
  std::vector<std::shared_ptr<const Target>> failed;
  for (size_t i = 0; i < round.size(); ++i) {
    if (batches[i]->WaitUntil(deadline) != ZVO_OK) failed.push_back(round[i].target);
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
