// meta_follow.cpp: the leader's side of the change stream to its standbys
// (MetaRpcService::Follow, see meta_rpc_service.h and ha/change_journal.h).
//
// One stream per follower, on the thread gRPC gives the call (there are a handful of standbys at
// most). The stream opens with a snapshot of the index, sent in parts, then relays the journal
// from the number it attached at. The put path never waits for it: writers append to the
// journal and go on; this thread alone turns records into messages and waits on the socket.
// Lease ends go out as the time they still run when sent (change_mirror.h says why).
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <thread>
#include <vector>

#include "clock.h"
#include "ha/change_journal.h"
#include "ha/follow_secret.h"
#include "logging.h"
#include "meta.h"
#include "rpc/join_admission.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/rpc_common.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

namespace {

// Records per message: well inside the message-size limit for keys of any allowed length.
constexpr size_t kRecordsPerBatch = 256;
// How long a stream waits for changes before it sends a beat (an empty delta batch).
constexpr std::chrono::milliseconds kBeatInterval{500};
// After a batch that was not full, how long changes gather before the next one goes: a busy
// leader then sends full batches, at most a few hundred messages a second, instead of one
// message (and one wake-up of this thread) per put; a change still reaches the standby within
// about this long. Every message costs the put path (measured with four writers: gathering for
// 2 ms cost their puts 9.5-10.5 %, for 10 ms 0.2-6 %).
constexpr std::chrono::milliseconds kGatherInterval{10};

uint64_t LeftOf(uint64_t until_ms, uint64_t now_ms) {
  return until_ms > now_ms ? until_ms - now_ms : 0;
}

void FillRecord(const ChangeJournal::Record& record, uint64_t now_ms, pb::ChangeRecord* out) {
  switch (record.kind) {
    case ChangeJournal::Record::Kind::kPublished:
      out->set_kind(pb::ChangeRecord::PUBLISHED);
      out->set_size(record.size);
      out->set_replica_num(record.replica_num);
      out->set_lease_left_ms(LeftOf(record.lease_until_ms, now_ms));
      break;
    case ChangeJournal::Record::Kind::kGone:
      out->set_kind(pb::ChangeRecord::GONE);
      break;
    case ChangeJournal::Record::Kind::kLeased:
      out->set_kind(pb::ChangeRecord::LEASED);
      out->set_lease_left_ms(LeftOf(record.lease_until_ms, now_ms));
      break;
  }
  out->set_key(record.key);
  out->set_stamp(record.stamp);
}

// Unregisters the follower however the stream ends.
struct Attached {
  explicit Attached(ChangeJournal& journal) : journal(journal), from(journal.Attach()) {}
  ~Attached() { journal.Detach(); }
  ChangeJournal& journal;
  const uint64_t from;
};

}  // namespace

grpc::Status MetaRpcService::Follow(const RpcCaller& caller, const pb::FollowRequest& request,
                                    const std::function<bool(const pb::ChangeBatch&)>& write,
                                    const std::function<bool()>& cancelled) {
  const std::string from = caller.peer.empty() ? "an unknown address" : Printable(caller.peer);
  std::string why;
  if (!journal_ || !PeerAdmitted(caller, &why) ||
      !ha::FollowSecretMatches(follow_secret_, request.secret())) {
    if (why.empty()) {
      why = !journal_ ? "this service keeps no change journal (backup_enable is off)"
            : request.secret().empty() ? "no follow secret"
                                       : "wrong follow secret";
    }
    ServiceLogger().warn("meta service: refused a follower from {}: {}", from, why);
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
  }
  if (term_ < request.seen_term() || (leading_ && !leading_())) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "this service's term is over or older than the follower's");
  }
  Attached attached(*journal_);
  const auto live = [&] {
    if (cancelled() || (leading_ && !leading_())) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return !stopping_;
  };
  // The snapshot: taken after attaching, so every change it misses is in the journal from
  // `attached.from` on.
  std::vector<ChangeJournal::Record> records;
  meta_->VisitKeyedObjects([&](const std::string& key, const Object& object) {
    ChangeJournal::Record record;
    record.key = key;
    record.stamp = object.stamp;
    record.size = object.size;
    record.replica_num = object.replica_num;
    record.lease_until_ms = object.lease_until_ms.load(std::memory_order_acquire);
    records.push_back(std::move(record));
  });
  ServiceLogger().info("meta service: a standby from {} follows (snapshot of {} objects)", from,
                       records.size());
  size_t sent = 0;
  do {
    pb::ChangeBatch batch;
    batch.set_term(term_);
    batch.set_snapshot(true);
    batch.set_seq(attached.from);
    const uint64_t now = NowMs();
    const size_t end = std::min(records.size(), sent + kRecordsPerBatch);
    for (; sent < end; ++sent) FillRecord(records[sent], now, batch.add_records());
    batch.set_snapshot_done(sent == records.size());
    if (!live() || !write(batch)) return grpc::Status::OK;
  } while (sent < records.size());
  records.clear();
  records.shrink_to_fit();
  uint64_t next = attached.from;
  while (live()) {
    const ChangeJournal::Read read =
        journal_->ReadFrom(next, kRecordsPerBatch, kBeatInterval, &records);
    if (read == ChangeJournal::Read::kClosed) return grpc::Status::OK;
    if (read == ChangeJournal::Read::kBehind) {
      ServiceLogger().warn("meta service: the standby from {} fell behind; it follows again from "
                           "a new snapshot", from);
      return grpc::Status(grpc::StatusCode::ABORTED, "fell behind the change journal");
    }
    pb::ChangeBatch batch;
    batch.set_term(term_);
    batch.set_seq(next);
    const uint64_t now = NowMs();
    for (const ChangeJournal::Record& record : records) {
      FillRecord(record, now, batch.add_records());
    }
    if (!write(batch)) return grpc::Status::OK;
    next += records.size();
    if (!records.empty() && records.size() < kRecordsPerBatch) {
      std::this_thread::sleep_for(kGatherInterval);
    }
  }
  return grpc::Status::OK;
}

}  // namespace qor::zvo::engine
