// pending_writes.cpp: the table of unfinished two-phase allocations (see pending_writes.h).
#include "pending_writes.h"

#include <vector>

namespace qor::zvo::engine {

using Map = ShardedMap<PendingWrite, PendingWrites::kShards>::Map;

bool PendingWrites::Add(const std::string& key, PendingWrite write, uint64_t now_ms) {
  PendingWrite abandoned;  // freed after the shard's mutex is released
  return map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    if (it == map.end()) {
      map.emplace(key, std::move(write));
      return true;
    }
    if (now_ms < it->second.expires_ms) return false;
    abandoned = std::move(it->second);
    it->second = std::move(write);
    return true;
  });
}

bool PendingWrites::Take(const std::string& key, int32_t owner, uint64_t now_ms,
                         PendingWrite* out) {
  const bool found = map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    if (it == map.end() || it->second.owner != owner) return false;
    *out = std::move(it->second);
    map.erase(it);
    return true;
  });
  return found && now_ms < out->expires_ms;
}

size_t PendingWrites::DropWhere(const std::function<bool(const PendingWrite&)>& doomed) {
  std::vector<PendingWrite> going;  // freed after every shard's mutex is released
  map_.ForEachShard([&](Map& map, size_t) {
    for (auto it = map.begin(); it != map.end();) {
      if (doomed(it->second)) {
        going.push_back(std::move(it->second));
        map.erase(it++);  // erasing moves no other entry
      } else {
        ++it;
      }
    }
  });
  return going.size();
}

size_t PendingWrites::ReclaimExpired(uint64_t now_ms) {
  return DropWhere([now_ms](const PendingWrite& write) { return now_ms >= write.expires_ms; });
}

size_t PendingWrites::DropIf(const std::function<bool(const Segment*)>& doomed) {
  return DropWhere([&](const PendingWrite& write) { return doomed(write.block.segment()); });
}

}  // namespace qor::zvo::engine
