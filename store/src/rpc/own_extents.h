// own_extents.h: the client's side of extents (see meta_rpc_service.h): room the meta service
// set aside in this client's own segment, which puts of one replica on this client fill
// without asking it. Used by the client (remote_meta.cpp) only.
//
// One extent is filled at a time, front to back: a claim moves its cursor, under the pool's
// mutex, by the bytes the object will occupy once stamped (StampedLength of its size and key,
// the layout the service checks); a batch is claimed whole or not at all. A claim that leaves
// too little for another object of its size asks for the next extent in its own publish, so
// that a steady stream of puts costs no round trip but the publishes; a batch that finds no
// room anyway retires the extent and asks for a new one itself (one round trip), and when even
// that cannot hold it the batch is placed by the service (never more round trips than that). Either call also returns the retired extents no
// claim uses any more: the unclaimed rest of an extent goes back only once no copy may still
// write into it.
//
// A claim keeps its extent and the session it was taken in until its publish returns, as a
// grant does (remote_calls.h): a rejoin waits for it. The pool holds sessions weakly; an extent
// of a session that ended is dropped unused, since it died with that session at the service.
// Extents the service asks back (in a publish's answer or a session beat) take no new claims
// and are returned as soon as their last claim is published.
//
// Fault model. The service dies or drops the session (a pause past every timeout): publishes
// answer ZVO_ENOTCONN and the put fails; nothing of the old session is written after the
// rejoin, which waits for every claim. A publish that gets no answer: its range may or may not
// be claimed; the client never writes there again (the cursor moved on), so either is safe.
#ifndef ZVO_STORE_RPC_OWN_EXTENTS_H
#define ZVO_STORE_RPC_OWN_EXTENTS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meta_interface.h"
#include "rpc/meta.pb.h"
#include "rpc/remote_calls.h"

namespace qor::zvo::engine {

// An extent as the service described it, and how far this client filled it.
struct HeldExtent {
  std::weak_ptr<const SessionTicket> session;  // the session it was taken in
  uint64_t id = 0;
  uint32_t segment_id = 0;
  uint64_t offset = 0;  // of its first byte in the segment
  uint64_t length = 0;
  zvo_media medium = ZVO_MEDIA_DRAM;
  int32_t service_id = -1;
  uint64_t filled = 0;  // guarded by OwnExtents::mutex_; bytes claimed from the front
  // A claim's publish asks for the extent to follow this one; guarded by OwnExtents::mutex_.
  // Should that claim never be published, the next put that finds no room asks itself.
  bool next_asked = false;
};

// Room of one object inside an extent, from its claim until its publish returns.
struct ExtentClaim {
  std::shared_ptr<HeldExtent> extent;
  std::shared_ptr<const SessionTicket> session;  // held: a rejoin waits for this put
  uint64_t offset = 0;  // in the segment
  uint64_t length = 0;  // what the object occupies there, stamp and key room included
  uint64_t size = 0;
  uint64_t ask_next = 0;  // its publish asks for the next extent, for objects of this room
};

class OwnExtents {
 public:
  explicit OwnExtents(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  // Room for every keys[i] (sizes[i] bytes) in the current extent, one after the other, asking
  // the service for a new extent first when the batch does not fit what is left (one round
  // trip, for an extent that holds the whole batch if the service's sizing allows);
  // `locations` gets where to copy each. Empty when no extent can hold the batch now (no
  // session, no segment, no room as the service sees it, more than kExtentMaxBytes): the
  // caller places the batch as before. After a refusal no extent is asked for again until
  // kRetryMs passed (or a new session began); after ZVO_ENODEV (no write tier of its own) none
  // is asked for in that session.
  std::vector<std::shared_ptr<ExtentClaim>> ClaimEach(const std::vector<std::string>& keys,
                                                      const std::vector<uint64_t>& sizes,
                                                      std::vector<Location>* locations);

  // Publishes keys[i] from claims[i], one round trip for the batch: one answer per entry
  // (ZVO_ENOTCONN for a claim of another session than the first one's). The claims are spent.
  std::vector<int32_t> Publish(const std::vector<std::string>& keys,
                               std::vector<std::shared_ptr<ExtentClaim>> claims);

  // The service asks these extents back: they take no claim any more, and those no claim uses
  // are returned now (one round trip when there are any).
  void AskedBack(const std::vector<uint64_t>& ids);

  static constexpr uint64_t kRetryMs = 200;

 private:
  // The extent `reply` describes, taken in `session`; null unless the reply grants one that
  // holds at least `need` bytes.
  static std::shared_ptr<HeldExtent> Described(const ::zelvo::meta::v1::ExtentReply& reply,
                                               const std::shared_ptr<const SessionTicket>& session,
                                               uint64_t need);
  // Takes the extent a publish brought (null: none came) for extent `short_id`, which ran
  // short: it becomes the one filled unless another took that place meanwhile.
  void TakeNext(std::shared_ptr<HeldExtent> next, uint64_t short_id);
  // Retires the extents among `ids` (current_ included); requires mutex_.
  void RetireLocked(const std::vector<uint64_t>& ids);
  // Moves the ids of retired extents of `session` that no claim holds into `out`, and drops
  // those of other sessions (they went with theirs); requires mutex_.
  template <typename Ids>
  void TakeReturnableLocked(const SessionTicket* session, Ids* out);

  const std::shared_ptr<Link> link_;
  std::mutex mutex_;
  std::shared_ptr<HeldExtent> current_;               // guarded by mutex_; the one filled
  std::vector<std::shared_ptr<HeldExtent>> retired_;  // guarded by mutex_; to return
  // After a refusal in this session, no extent is asked for before retry_ms_; guarded by
  // mutex_.
  std::weak_ptr<const SessionTicket> refused_in_;
  uint64_t retry_ms_ = 0;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_OWN_EXTENTS_H
