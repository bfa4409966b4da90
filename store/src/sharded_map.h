// sharded_map.h: a hash map split into shards, each under its own mutex, so that operations on
// different keys rarely wait for each other. The object index and the table of unfinished
// two-phase writes are both built on it.
//
// Values taken out of the map (erased entries) are handed back to the caller rather than
// destroyed under the shard's mutex: destroying a value may free blocks, which takes a
// segment's mutex, and that must not happen while a shard is locked.
#ifndef ZVO_STORE_SHARDED_MAP_H
#define ZVO_STORE_SHARDED_MAP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace qor::zvo::engine {

template <typename Value, size_t kShardCount>
class ShardedMap {
 public:
  static constexpr size_t kShards = kShardCount;
  // Open addressing: a shard's control bytes and slots are a few contiguous arrays, so a look-up
  // costs about one cache miss, and batches fetch their slots ahead (Prefetch). Entries move
  // when a shard grows: hold no pointer into a shard past its mutex.
  using Map = absl::flat_hash_map<std::string, Value>;

  static size_t ShardIndex(const std::string& key) {
    return std::hash<std::string>{}(key) % kShards;
  }

  // Runs fn(map) with the shard of `key` locked; returns what fn returns.
  template <typename Fn>
  auto WithShardOf(const std::string& key, Fn&& fn) const {
    const Shard& shard = shards_[ShardIndex(key)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    return fn(shard.entries);
  }

  // Runs fn(map, shard index) for every shard in turn, each under its mutex.
  template <typename Fn>
  void ForEachShard(Fn&& fn) const {
    for (size_t s = 0; s < kShards; ++s) {
      std::lock_guard<std::mutex> lock(shards_[s].mutex);
      fn(shards_[s].entries, s);
    }
  }

  // Runs fn(map, positions) once per shard that any of `keys` falls in, with `positions` the
  // indexes into `keys` of that shard's keys in key order: a batch takes each mutex once.
  template <typename Fn>
  void ForKeysByShard(const std::vector<std::string>& keys, Fn&& fn) const {
    // Counting sort of key positions by shard.
    std::vector<uint16_t> shard_of(keys.size());
    std::array<uint32_t, kShards + 1> starts{};
    for (size_t i = 0; i < keys.size(); ++i) {
      shard_of[i] = static_cast<uint16_t>(ShardIndex(keys[i]));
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
      std::lock_guard<std::mutex> lock(shards_[s].mutex);
      fn(shards_[s].entries, &order[starts[s]], starts[s + 1] - starts[s]);
    }
  }

  size_t size() const {
    size_t total = 0;
    ForEachShard([&](const Map& map, size_t) { total += map.size(); });
    return total;
  }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    mutable Map entries;  // guarded by mutex
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_SHARDED_MAP_H
