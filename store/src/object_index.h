// object_index.h: key -> committed object, sharded so that lookups never serialise the store.
//
// Entries are shared pointers: erasing a key only drops the index's reference, so a reader that
// pinned the object keeps it (and its memory) until it lets go. Every decision that must not
// race with a lookup (lease checks against removal, pin checks against eviction) is made under
// the key's shard mutex, because lookups pin under that same mutex.
#ifndef ZVO_STORE_OBJECT_INDEX_H
#define ZVO_STORE_OBJECT_INDEX_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "object.h"
#include "sharded_map.h"

namespace qor::zvo::engine {

class ObjectIndex {
 public:
  static constexpr size_t kShards = 64;
  // How many keys ahead a batch asks for the slot it will look up.
  static constexpr size_t kLookAhead = 8;

  // What a visitor decides for one entry.
  enum class Visit { kKeep, kErase };

  // The object under `key`, pinned for a transfer; empty when absent.
  PinnedObject FindAndPin(const std::string& key);
  // The object under `key` (unpinned), or null.
  ObjectPtr Find(const std::string& key) const;
  bool Contains(const std::string& key) const;
  // Contains() for many keys: 1 or 0 per key, in key order. Each shard's mutex is taken once
  // for all of its keys.
  std::vector<int32_t> ContainsEach(const std::vector<std::string>& keys) const;

  // Called with the inserted or erased object under the key's shard mutex, so that whoever
  // watches the index sees one key's changes in the order they happened.
  using UnderLock = void (*)(void* context, const ObjectPtr& object);

  // Publishes `object` under `key`; ZVO_EEXIST (and nothing changes) when the key is taken.
  int32_t Insert(const std::string& key, ObjectPtr object, UnderLock inserted = nullptr,
                 void* context = nullptr);
  // ZVO_ENOENT when absent, ZVO_EBUSY while leased, else erased and 0; the erased object goes
  // to `removed` when given.
  int32_t Remove(const std::string& key, uint64_t now_ms, ObjectPtr* removed = nullptr,
                 UnderLock erased = nullptr, void* context = nullptr);
  // Leases the object until `until_ms` (never shortening a longer lease); ZVO_ENOENT if absent.
  int32_t AddLease(const std::string& key, uint64_t until_ms);
  // Leases the objects of `keys` until `until_ms` (never shortening a longer lease): 0 or
  // ZVO_ENOENT per key, in key order. Each shard's mutex is taken once for all of its keys, and
  // under it leased(key, object, the lease's end before) is called for every object found,
  // then shard_done() once, still under it (objects found in the shard stay in the index until
  // then); neither may call back into the index.
  template <typename Leased, typename ShardDone>
  // Leased: void(const std::string& key, const ObjectPtr& object, uint64_t previous_until_ms);
  // ShardDone: void()
  std::vector<int32_t> ExtendLeases(const std::vector<std::string>& keys, uint64_t until_ms,
                                    Leased&& leased, ShardDone&& shard_done);
  // Ends the object's lease; ZVO_ENOENT if absent. The object goes to `object` when given.
  int32_t DropLease(const std::string& key, ObjectPtr* object = nullptr);
  // DropLease for many keys: 0 or ZVO_ENOENT per key, in key order, each shard's mutex taken
  // once; dropped(key, object) is called under it for every object found, then shard_done()
  // once (neither may call back into the index).
  template <typename Dropped, typename ShardDone>
  // Dropped: void(const std::string& key, const Object& object); ShardDone: void()
  std::vector<int32_t> DropLeases(const std::vector<std::string>& keys, Dropped&& dropped,
                                  ShardDone&& shard_done);
  // Looks `key` up once and lets decide(object) (null when absent) keep or erase the entry,
  // under the shard's mutex; an erased object goes to `erased`. decide must not call back into
  // the index.
  void Decide(const std::string& key, const std::function<Visit(const ObjectPtr&)>& decide,
              ObjectPtr* erased);

  // Looks `key` up once and lets amend(object) answer, under the shard's mutex; amend may
  // replace the object through the reference (null when absent: nothing is inserted). Answers
  // what amend answered. amend must not call back into the index.
  int32_t Amend(const std::string& key, const std::function<int32_t(ObjectPtr&)>& amend);

  // Publishes `object` under `key`, or, when the key holds an object that same(existing)
  // accepts, replaces that one with merge(existing) (which builds its successor). Answers 0 or
  // ZVO_EEXIST (another object holds the key); the replaced object goes to `replaced`.
  int32_t InsertOrMerge(const std::string& key, ObjectPtr object,
                        const std::function<bool(const Object&)>& same,
                        const std::function<ObjectPtr(const ObjectPtr&)>& merge,
                        ObjectPtr* replaced);
  // Calls visit(key, object) for every entry, one shard at a time under that shard's mutex. The
  // visitor may replace the object through the reference, or answer kErase to drop the entry.
  // It must not call back into the index. Erased objects are destroyed after the shard's mutex
  // is released, or handed to `erased` when given.
  void ForEach(const std::function<Visit(const std::string&, ObjectPtr&)>& visit,
               std::vector<ObjectPtr>* erased = nullptr);

  size_t size() const { return map_.size(); }

 private:
  ShardedMap<ObjectPtr, kShards> map_;
};

template <typename Leased, typename ShardDone>
std::vector<int32_t> ObjectIndex::ExtendLeases(const std::vector<std::string>& keys,
                                               uint64_t until_ms, Leased&& leased,
                                               ShardDone&& shard_done) {
  std::vector<int32_t> results(keys.size(), ZVO_ENOENT);
  std::vector<const ObjectPtr*> found;
  map_.ForKeysByShard(keys, [&](auto& map, const uint32_t* positions, size_t count) {
    // Two passes: every look-up first, its slot asked for a few keys ahead and each object's
    // memory as it is found, so that the cache misses overlap instead of following one another.
    found.assign(count, nullptr);
    for (size_t i = 0; i < count; ++i) {
      if (i + kLookAhead < count) map.prefetch(keys[positions[i + kLookAhead]]);
      auto it = map.find(keys[positions[i]]);
      if (it == map.end()) continue;
      found[i] = &it->second;
      // The object's first line (its replicas) and the one of its lease, which may be the next.
      __builtin_prefetch(it->second.get(), 1);
      __builtin_prefetch(&it->second->lease_until_ms, 1);
    }
    for (size_t i = 0; i < count; ++i) {
      if (found[i] == nullptr) continue;
      const ObjectPtr& object = *found[i];
      leased(keys[positions[i]], object, object->ExtendLease(until_ms));
      results[positions[i]] = ZVO_OK;
    }
    shard_done();
  });
  return results;
}

template <typename Dropped, typename ShardDone>
std::vector<int32_t> ObjectIndex::DropLeases(const std::vector<std::string>& keys,
                                             Dropped&& dropped, ShardDone&& shard_done) {
  std::vector<int32_t> results(keys.size(), ZVO_ENOENT);
  map_.ForKeysByShard(keys, [&](auto& map, const uint32_t* positions, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto it = map.find(keys[positions[i]]);
      if (it == map.end()) continue;
      it->second->lease_until_ms.store(0, std::memory_order_release);
      dropped(it->first, *it->second);
      results[positions[i]] = ZVO_OK;
    }
    shard_done();
  });
  return results;
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBJECT_INDEX_H
