// change_mirror.h: a standby's copy of what the leader's change stream says (backup_enable).
//
// The stream (meta.proto, Follow) opens with a snapshot of the leader's index, in one or more
// batches marked `snapshot` that all name the sequence number the deltas then start from; the
// last one is marked `snapshot_done`. Delta batches follow, each numbering its records on from
// the one before. The mirror keeps, per key, the object (stamp, size, replica count) and when
// its lease ends on this host's steady clock: leases travel as the time they still run when the
// leader sends them, which the mirror adds to its own clock when it receives them (the hosts'
// steady clocks have unrelated origins, and their wall clocks may disagree by more than a
// lease; the transit time only makes a lease end that much later here).
//
// A snapshot is staged apart and replaces the mirror only when complete: a stream cut in the
// middle of one leaves the mirror as the last complete state was. A delta that does not follow
// on from the last applied number (a gap), or that comes before any snapshot, or that names
// another term, is not applied: the mirror answers kResync and takes nothing but a new
// snapshot from then on, so a lost record shows as a resync, never as a silent hole. A batch of
// an older term than the newest it has taken is refused (kOlderTerm) and changes nothing: a
// deposed leader's stream cannot overwrite its successor's state.
//
// Applying a record twice, or after a snapshot that already holds its effect, leaves the same
// state: removals and lease changes apply only to the object of the stamp they name.
// Thread-safe: the follower's thread applies, the service's recovery reads (LeaseEnd).
#ifndef ZVO_STORE_HA_CHANGE_MIRROR_H
#define ZVO_STORE_HA_CHANGE_MIRROR_H

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rpc/meta.pb.h"

namespace qor::zvo::engine {

class ChangeMirror {
 public:
  enum class Verdict { kApplied, kResync, kOlderTerm };

  // Takes one batch of the stream, received at `now_ms` (NowMs() time).
  Verdict Apply(const ::zelvo::meta::v1::ChangeBatch& batch, uint64_t now_ms);
  // The stream ended: what it staged of a snapshot goes; the next stream must begin with one.
  void StreamLost();

  // When the lease of the object `key` with `stamp` ends (NowMs() time); 0 when the mirror has
  // no such object or it is not leased.
  uint64_t LeaseEnd(const std::string& key, uint64_t stamp) const;
  // Objects mirrored; the term of the stream they came from (0: none yet); whether deltas are
  // being applied (a snapshot was taken and no gap seen since).
  size_t size() const;
  uint64_t term() const;
  bool synced() const;
  // synced() and term(), the objects mirrored and those of them leased at `now_ms`, taken
  // together: one walk over the mirror, for an operator's progress line or console.
  struct Figures {
    bool synced = false;
    uint64_t term = 0;
    size_t objects = 0;
    size_t leased = 0;
    bool operator==(const Figures& other) const {
      return synced == other.synced && term == other.term && objects == other.objects &&
             leased == other.leased;
    }
  };
  Figures figures(uint64_t now_ms) const;

 private:
  struct Entry {
    uint64_t stamp = 0;
    uint64_t size = 0;
    uint32_t replica_num = 0;
    uint64_t lease_until_ms = 0;
  };
  using Entries = std::unordered_map<std::string, Entry>;
  static void ApplyRecord(const ::zelvo::meta::v1::ChangeRecord& record, uint64_t now_ms,
                          Entries* entries);

  mutable std::mutex mutex_;
  Entries entries_;              // guarded by mutex_
  Entries staging_;              // guarded by mutex_; a snapshot being received
  bool staging_open_ = false;    // guarded by mutex_
  uint64_t staging_term_ = 0;    // guarded by mutex_
  uint64_t staging_seq_ = 0;     // guarded by mutex_
  bool synced_ = false;          // guarded by mutex_
  uint64_t term_ = 0;            // guarded by mutex_; the newest term taken
  uint64_t next_seq_ = 0;        // guarded by mutex_; the number the next delta must start at
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_HA_CHANGE_MIRROR_H
