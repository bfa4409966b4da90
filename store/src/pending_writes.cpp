// pending_writes.cpp: the table of unfinished two-phase allocations (see pending_writes.h).
#include "pending_writes.h"

#include <vector>

namespace qor::zvo::engine {

bool PendingWrites::Add(const std::string& key, PendingWrite write, uint64_t now_ms) {
  PendingWrite abandoned;  // freed after the shard's mutex is released
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.writes.find(key);
  if (it != shard.writes.end()) {
    if (now_ms < it->second.expires_ms) return false;
    abandoned = std::move(it->second);
    it->second = std::move(write);
    return true;
  }
  shard.writes.emplace(key, std::move(write));
  return true;
}

bool PendingWrites::Take(const std::string& key, uint64_t now_ms, PendingWrite* out) {
  Shard& shard = ShardOf(key);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.writes.find(key);
    if (it == shard.writes.end()) return false;
    *out = std::move(it->second);
    shard.writes.erase(it);
  }
  return now_ms < out->expires_ms;
}

size_t PendingWrites::ReclaimExpired(uint64_t now_ms) {
  size_t reclaimed = 0;
  for (Shard& shard : shards_) {
    std::vector<PendingWrite> abandoned;
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it = shard.writes.begin(); it != shard.writes.end();) {
      if (now_ms >= it->second.expires_ms) {
        abandoned.push_back(std::move(it->second));
        it = shard.writes.erase(it);
      } else {
        ++it;
      }
    }
    reclaimed += abandoned.size();
  }
  return reclaimed;
}

size_t PendingWrites::DropIf(const std::function<bool(const Segment*)>& doomed) {
  size_t dropped = 0;
  for (Shard& shard : shards_) {
    std::vector<PendingWrite> going;
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it = shard.writes.begin(); it != shard.writes.end();) {
      if (doomed(it->second.block.segment())) {
        going.push_back(std::move(it->second));
        it = shard.writes.erase(it);
      } else {
        ++it;
      }
    }
    dropped += going.size();
  }
  return dropped;
}

size_t PendingWrites::size() const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    total += shard.writes.size();
  }
  return total;
}

}  // namespace qor::zvo::engine
