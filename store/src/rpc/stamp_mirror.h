// stamp_mirror.h: the meta's stamp writes to segments of other hosts, landed a round at a time.
//
// The meta keeps a copy of each segment of another host (SegmentMemory::MapMirrored) and writes
// its blocks' stamps there; every such write must reach the segment itself before anyone hears
// of the change it makes (MetaRpcService::Settle, after each call). Writes are recorded here with
// their bytes as they are made, and Settle lands all of them that are pending: one message to
// each segment's owner (Transfers::PutRun; more for more writes than one message takes, each
// holding whole stamps) instead of one transfer, and one network round trip, per write. The
// owner lands a message's pieces in order, and a message lists the fields and keys of its stamps
// before any stamp word, so a stamp never counts before what it vouches for.
//
// Rounds are grouped and one at a time: a Settle that comes while a round is in flight waits for
// it, and posts the next round only if writes it must cover were recorded after that round
// began; so every write recorded before a Settle began has landed, or its segment is reported as
// failed, when that Settle returns. Within a round only the last write of each range goes (the
// writes of one range are recorded in the order they were made: the segment's locks order them).
//
// Fault model: an owner that does not answer within the timeout (paused, cut off, gone), or that
// refuses the writes (it joined again since: another epoch), fails its segment; the segment
// stays reported by every Settle until Forget, because its stamps may no longer say what the
// meta holds: the caller drops the segment's client before it answers anyone. A round's other
// segments are not held up beyond the timeout.
#ifndef ZVO_STORE_RPC_STAMP_MIRROR_H
#define ZVO_STORE_RPC_STAMP_MIRROR_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "xnet/transport.h"

namespace qor::zvo::engine {

class StampMirror {
 public:
  // One mirrored segment: the transport and the region its writes go through (attached with
  // the epoch of its owner's session: an owner that joined since lands none of them).
  struct Target {
    std::shared_ptr<xnet::Transport> transport;
    std::shared_ptr<xnet::RemoteRegion> region;
  };

  // Records that `length` bytes at `offset` of the target were written, copied from `from`;
  // `commits` marks a stamp word, which lands after every other write of its round.
  void Record(const std::shared_ptr<const Target>& target, uint64_t offset, const void* from,
              uint64_t length, bool commits);
  // Lands every write recorded before the call (waiting at most about `timeout_ms` per round it
  // posts or waits for); answers the targets that failed, now or before and not forgotten.
  std::vector<std::shared_ptr<const Target>> Settle(uint32_t timeout_ms);
  // Drops what is pending for `target` and its failure: its client is gone.
  void Forget(const Target* target);

  // Rounds posted so far (for tests and figures).
  uint64_t rounds();

 private:
  struct Write {
    std::string bytes;
    bool commits = false;
  };
  struct Pending {
    std::shared_ptr<const Target> target;
    std::map<uint64_t, Write> writes;  // the last one at each offset, in address order
  };
  // One target's writes of a round as run messages (see the .cpp); pieces point into `writes`.
  static std::vector<std::vector<xnet::Transfers::RunPiece>> Messages(
      const std::map<uint64_t, Write>& writes);
  // Posts one round's writes and waits for the owners; answers the targets that failed.
  static std::vector<std::shared_ptr<const Target>> Land(const std::vector<Pending>& round,
                                                         uint32_t timeout_ms);

  std::mutex mutex_;
  std::condition_variable round_ended_;
  std::map<const Target*, Pending> pending_;  // guarded by mutex_
  uint64_t recorded_ = 0;                     // guarded by mutex_; writes recorded
  uint64_t covered_ = 0;                      // guarded by mutex_; writes rounds have ended for
  bool posting_ = false;                      // guarded by mutex_; a round is in flight
  uint64_t rounds_ = 0;                       // guarded by mutex_
  // Targets whose writes did not land, until forgotten; guarded by mutex_.
  std::map<const Target*, std::shared_ptr<const Target>> failed_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_STAMP_MIRROR_H
