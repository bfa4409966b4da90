// object_index.cpp: the sharded, reference-counted key index (see object_index.h).
#include "object_index.h"

namespace qor::zvo::engine {

using Map = ShardedMap<ObjectPtr, ObjectIndex::kShards>::Map;

PinnedObject ObjectIndex::FindAndPin(const std::string& key) {
  return map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    if (it == map.end()) return PinnedObject();
    it->second->transfers.fetch_add(1, std::memory_order_acq_rel);
    return PinnedObject(it->second);
  });
}

ObjectPtr ObjectIndex::Find(const std::string& key) const {
  return map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  });
}

bool ObjectIndex::Contains(const std::string& key) const {
  return map_.WithShardOf(key, [&](Map& map) { return map.count(key) != 0; });
}

std::vector<int32_t> ObjectIndex::ContainsEach(const std::vector<std::string>& keys) const {
  std::vector<int32_t> results(keys.size(), 0);
  map_.ForKeysByShard(keys, [&](Map& map, const uint32_t* positions, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      results[positions[i]] = map.count(keys[positions[i]]) != 0 ? 1 : 0;
    }
  });
  return results;
}

int32_t ObjectIndex::Insert(const std::string& key, ObjectPtr object, UnderLock inserted,
                            void* context) {
  return map_.WithShardOf(key, [&](Map& map) {
    auto placed = map.emplace(key, std::move(object));
    if (!placed.second) return ZVO_EEXIST;
    if (inserted != nullptr) inserted(context, placed.first->second);
    return ZVO_OK;
  });
}

int32_t ObjectIndex::Remove(const std::string& key, uint64_t now_ms, ObjectPtr* removed,
                            UnderLock erased, void* context) {
  ObjectPtr doomed;  // released after the shard's mutex, so block frees do not run under it
  const int32_t status = map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    if (it == map.end()) return ZVO_ENOENT;
    if (it->second->leased(now_ms)) return ZVO_EBUSY;
    doomed = std::move(it->second);
    map.erase(it);
    if (erased != nullptr) erased(context, doomed);
    return ZVO_OK;
  });
  if (removed != nullptr) *removed = std::move(doomed);
  return status;
}

int32_t ObjectIndex::AddLease(const std::string& key, uint64_t until_ms) {
  return map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    if (it == map.end()) return ZVO_ENOENT;
    it->second->ExtendLease(until_ms);
    return ZVO_OK;
  });
}

int32_t ObjectIndex::DropLease(const std::string& key, ObjectPtr* object) {
  return map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    if (it == map.end()) return ZVO_ENOENT;
    it->second->lease_until_ms.store(0, std::memory_order_release);
    if (object != nullptr) *object = it->second;
    return ZVO_OK;
  });
}

void ObjectIndex::Decide(const std::string& key,
                         const std::function<Visit(const ObjectPtr&)>& decide,
                         ObjectPtr* erased) {
  map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    static const ObjectPtr kAbsent;
    if (decide(it == map.end() ? kAbsent : it->second) == Visit::kErase && it != map.end()) {
      *erased = std::move(it->second);
      map.erase(it);
    }
  });
}

int32_t ObjectIndex::Amend(const std::string& key,
                           const std::function<int32_t(ObjectPtr&)>& amend) {
  int32_t result = ZVO_OK;
  map_.WithShardOf(key, [&](Map& map) {
    auto it = map.find(key);
    if (it != map.end()) {
      result = amend(it->second);
      return;
    }
    ObjectPtr absent;
    result = amend(absent);
  });
  return result;
}

int32_t ObjectIndex::InsertOrMerge(const std::string& key, ObjectPtr object,
                                   const std::function<bool(const Object&)>& same,
                                   const std::function<ObjectPtr(const ObjectPtr&)>& merge,
                                   ObjectPtr* replaced) {
  int32_t result = ZVO_OK;
  map_.WithShardOf(key, [&](Map& map) {
    auto [it, inserted] = map.try_emplace(key, object);
    if (inserted) return;
    if (!same(*it->second)) {
      result = ZVO_EEXIST;
      return;
    }
    ObjectPtr successor = merge(it->second);
    *replaced = std::move(it->second);
    it->second = std::move(successor);
  });
  return result;
}

void ObjectIndex::ForEach(const std::function<Visit(const std::string&, ObjectPtr&)>& visit,
                          std::vector<ObjectPtr>* erased) {
  std::vector<ObjectPtr> doomed;
  map_.ForEachShard([&](Map& map, size_t) {
    for (auto it = map.begin(); it != map.end();) {
      if (visit(it->first, it->second) == Visit::kErase) {
        doomed.push_back(std::move(it->second));
        map.erase(it++);  // erasing moves no other entry
      } else {
        ++it;
      }
    }
  });
  if (erased != nullptr) *erased = std::move(doomed);
}

}  // namespace qor::zvo::engine
