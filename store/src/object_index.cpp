// object_index.cpp: the sharded, reference-counted key index (see object_index.h).
#include "object_index.h"

#include "clock.h"

namespace qor::zvo::engine {

PinnedObject ObjectIndex::FindAndPin(const std::string& key) {
  Shard& shard = ShardOf(key);
  ObjectPtr object;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return PinnedObject();
    object = it->second;
    object->transfers.fetch_add(1, std::memory_order_acq_rel);
  }
  object->last_access_ns.store(NowNs(), std::memory_order_relaxed);
  return PinnedObject(std::move(object));
}

ObjectPtr ObjectIndex::Find(const std::string& key) const {
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(key);
  return it == shard.entries.end() ? nullptr : it->second;
}

bool ObjectIndex::Contains(const std::string& key) const {
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  return shard.entries.count(key) != 0;
}

std::vector<int32_t> ObjectIndex::ContainsEach(const std::vector<std::string>& keys) const {
  std::vector<int32_t> results(keys.size(), 0);
  // Counting sort of key positions by shard, then one pass per shard under its mutex.
  std::vector<uint16_t> shard_of(keys.size());
  std::array<uint32_t, kShards + 1> starts{};
  for (size_t i = 0; i < keys.size(); ++i) {
    shard_of[i] = static_cast<uint16_t>(std::hash<std::string>{}(keys[i]) % kShards);
    ++starts[shard_of[i] + 1];
  }
  for (size_t s = 0; s < kShards; ++s) starts[s + 1] += starts[s];
  std::vector<uint32_t> order(keys.size());
  std::array<uint32_t, kShards> fill{};
  for (size_t i = 0; i < keys.size(); ++i) {
    order[starts[shard_of[i]] + fill[shard_of[i]]++] = static_cast<uint32_t>(i);
  }
  for (size_t s = 0; s < kShards; ++s) {
    if (starts[s] == starts[s + 1]) continue;
    const Shard& shard = shards_[s];
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (uint32_t at = starts[s]; at < starts[s + 1]; ++at) {
      results[order[at]] = shard.entries.count(keys[order[at]]) != 0 ? 1 : 0;
    }
  }
  return results;
}

int32_t ObjectIndex::Insert(const std::string& key, ObjectPtr object) {
  object->last_access_ns.store(NowNs(), std::memory_order_relaxed);
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  return shard.entries.emplace(key, std::move(object)).second ? ZVO_OK : ZVO_EEXIST;
}

int32_t ObjectIndex::Remove(const std::string& key, uint64_t now_ms) {
  ObjectPtr doomed;  // released after the shard's mutex, so block frees do not run under it
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return ZVO_ENOENT;
  if (it->second->leased(now_ms)) return ZVO_EBUSY;
  doomed = std::move(it->second);
  shard.entries.erase(it);
  return ZVO_OK;
}

int32_t ObjectIndex::AddLease(const std::string& key, uint64_t until_ms) {
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return ZVO_ENOENT;
  it->second->ExtendLease(until_ms);
  return ZVO_OK;
}

int32_t ObjectIndex::DropLease(const std::string& key) {
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return ZVO_ENOENT;
  it->second->lease_until_ms.store(0, std::memory_order_release);
  return ZVO_OK;
}

bool ObjectIndex::EraseIf(const std::string& key, const Object* expected,
                          const std::function<bool(const Object&)>& allowed) {
  ObjectPtr doomed;
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end() || it->second.get() != expected || !allowed(*it->second)) {
    return false;
  }
  doomed = std::move(it->second);
  shard.entries.erase(it);
  return true;
}

void ObjectIndex::ForEach(const std::function<Visit(const std::string&, ObjectPtr&)>& visit) {
  for (Shard& shard : shards_) {
    std::vector<ObjectPtr> doomed;
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      if (visit(it->first, it->second) == Visit::kErase) {
        doomed.push_back(std::move(it->second));
        it = shard.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void ObjectIndex::Update(const std::string& key, const std::function<Visit(ObjectPtr&)>& visit) {
  ObjectPtr doomed;
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return;
  if (visit(it->second) == Visit::kErase) {
    doomed = std::move(it->second);
    shard.entries.erase(it);
  }
}

size_t ObjectIndex::size() const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    total += shard.entries.size();
  }
  return total;
}

}  // namespace qor::zvo::engine
