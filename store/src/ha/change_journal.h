// change_journal.h: the leader's side of the change stream to its standbys (backup_enable).
//
// The journal is the meta's change feed (observe/change_feed.h): every publish, removal,
// eviction and lease change becomes one record with the next sequence number, appended under a
// mutex of its own (a leaf: it is taken under the index's shard mutexes and nothing is taken
// under it). Writers never wait for a follower: a record is appended to a bounded ring and the
// writer goes on; followers read from the ring at their own pace on their own threads. While no
// follower is attached nothing is recorded (one atomic load per change).
//
// A follower attaches first, then takes a snapshot of the index (Meta::VisitKeyedObjects), then
// reads deltas from the sequence number Attach answered. Every change made after Attach is in
// the ring from that number on, and may also be in the snapshot already: records name their
// object's stamp, so applying one twice, or after a snapshot that already holds its effect,
// leaves the same state (change_mirror.h). A follower that falls further behind than the ring
// holds is told so (kBehind) and must start again with a new snapshot: records are never
// skipped silently.
//
// Fault model: a follower that dies or stalls costs the writers nothing (its reads stop, the
// ring overwrites what it did not read, it is told it fell behind when it reads again); Close
// wakes every reader so that the service can stop.
#ifndef ZVO_STORE_HA_CHANGE_JOURNAL_H
#define ZVO_STORE_HA_CHANGE_JOURNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "observe/change_feed.h"

namespace qor::zvo::engine {

class ChangeJournal final : public ChangeFeed {
 public:
  // Records kept for followers that lag: about 64 K changes, a few seconds of a busy store.
  static constexpr size_t kDefaultCapacity = 65536;

  struct Record {
    enum class Kind : uint8_t { kPublished, kGone, kLeased };
    Kind kind = Kind::kPublished;
    std::string key;
    uint64_t stamp = 0;
    uint64_t size = 0;            // kPublished
    uint32_t replica_num = 0;     // kPublished
    uint64_t lease_until_ms = 0;  // kPublished, kLeased: NowMs() time; 0: not leased
  };

  explicit ChangeJournal(size_t capacity = kDefaultCapacity);

  // ---- ChangeFeed (the meta's writers) ----
  void OnPublished(const std::string& key, const Object& object) override;
  void OnGone(const std::string& key, uint64_t stamp) override;
  void OnLeased(const std::string& key, uint64_t stamp, uint64_t until_ms) override;

  // ---- followers ----
  // Registers one follower and answers the sequence number of the first change it must read;
  // take its snapshot after this call, never before. Pair with Detach.
  uint64_t Attach();
  void Detach();

  enum class Read { kRecords, kNothing, kBehind, kClosed };
  // Copies up to `max` records from sequence number `from` on into `out` (cleared): kRecords
  // with at least one; kNothing when none came within `wait`; kBehind when `from` is older than
  // the ring holds (the follower needs a new snapshot); kClosed after Close.
  Read ReadFrom(uint64_t from, size_t max, std::chrono::milliseconds wait,
                std::vector<Record>* out);
  // Wakes every reader and answers kClosed from then on.
  void Close();

  // The next sequence number to be given (for tests and figures).
  uint64_t next_seq() const;

 private:
  void Append(Record record);

  const size_t capacity_;
  std::atomic<uint32_t> followers_{0};
  mutable std::mutex mutex_;
  std::condition_variable appended_;
  std::deque<Record> ring_;  // guarded by mutex_; records first_seq_ .. next_seq_-1
  uint64_t first_seq_ = 1;   // guarded by mutex_
  uint64_t next_seq_ = 1;    // guarded by mutex_
  bool closed_ = false;      // guarded by mutex_
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_HA_CHANGE_JOURNAL_H
