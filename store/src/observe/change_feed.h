// change_feed.h: what a meta tells the standby services that follow it (ha/change_journal.h).
//
// Apart from MetaObserver (metrics, KV-cache events), which sees operations, this hook sees the
// state a successor needs: which object (key and stamp) is published, which one left, and how
// long each is leased. Both may be attached at once; neither displaces the other.
//
// Every call runs under the index shard mutex of the key (but OnPublished for an object that
// recovery published again, see Meta::Recover), so for one key they arrive in the order the index
// changed. They must be short, must not block and must not call back into the meta. Records name
// the object's stamp, so a late or repeated record of an object that was since replaced changes
// nothing of its successor.
#ifndef ZVO_STORE_OBSERVE_CHANGE_FEED_H
#define ZVO_STORE_OBSERVE_CHANGE_FEED_H

#include <cstdint>
#include <string>

namespace qor::zvo::engine {

struct Object;

class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // `object` became visible under `key` (a put, a two-phase finish, a recovery).
  virtual void OnPublished(const std::string& key, const Object& object) = 0;
  // The object of `stamp` left `key` (removed, evicted, its last replica's service left).
  virtual void OnGone(const std::string& key, uint64_t stamp) = 0;
  // The lease of the object of `stamp` now ends at `until_ms` (NowMs() time; 0: dropped).
  virtual void OnLeased(const std::string& key, uint64_t stamp, uint64_t until_ms) = 0;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBSERVE_CHANGE_FEED_H
