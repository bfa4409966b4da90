// ha_change_stream_test.cpp: the change stream from a leader to its standbys (backup_enable):
// the mirror's contract on hand-made batches (snapshot then deltas, a gap forces a new snapshot,
// an older term is refused, a cut snapshot leaves the last whole state), the leader's handler
// fed by a real meta (every change arrives, a lagging follower is sent back to a snapshot, a
// follower without the right secret gets nothing), and a successor that inherits the leases of
// the objects its clients' segments still hold.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "ha/change_journal.h"
#include "ha/change_mirror.h"
#include "ha/follow_secret.h"
#include "meta.h"
#include "rpc/meta_rpc_service.h"
#include "segment_scan.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::ChangeJournal;
using qor::zvo::engine::ChangeMirror;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::NowMs;
using qor::zvo::engine::RpcCaller;
using qor::zvo::engine::ScanStamps;
using qor::zvo::engine::SegmentMemory;
using qor::zvo::engine::ServiceTier;
using qor::zvo::engine::WriteGrant;
namespace ha = qor::zvo::engine::ha;
using Verdict = ChangeMirror::Verdict;

pb::ChangeRecord Published(const std::string& key, uint64_t stamp, uint64_t lease_left_ms = 0) {
  pb::ChangeRecord record;
  record.set_kind(pb::ChangeRecord::PUBLISHED);
  record.set_key(key);
  record.set_stamp(stamp);
  record.set_size(100);
  record.set_replica_num(1);
  record.set_lease_left_ms(lease_left_ms);
  return record;
}

pb::ChangeRecord Gone(const std::string& key, uint64_t stamp) {
  pb::ChangeRecord record;
  record.set_kind(pb::ChangeRecord::GONE);
  record.set_key(key);
  record.set_stamp(stamp);
  return record;
}

pb::ChangeRecord Leased(const std::string& key, uint64_t stamp, uint64_t lease_left_ms) {
  pb::ChangeRecord record;
  record.set_kind(pb::ChangeRecord::LEASED);
  record.set_key(key);
  record.set_stamp(stamp);
  record.set_lease_left_ms(lease_left_ms);
  return record;
}

pb::ChangeBatch Snapshot(uint64_t term, uint64_t seq, bool done,
                         std::vector<pb::ChangeRecord> records) {
  pb::ChangeBatch batch;
  batch.set_term(term);
  batch.set_snapshot(true);
  batch.set_snapshot_done(done);
  batch.set_seq(seq);
  for (auto& record : records) *batch.add_records() = std::move(record);
  return batch;
}

pb::ChangeBatch Delta(uint64_t term, uint64_t seq, std::vector<pb::ChangeRecord> records) {
  pb::ChangeBatch batch = Snapshot(term, seq, false, std::move(records));
  batch.set_snapshot(false);
  return batch;
}

// ---- the mirror ------------------------------------------------------------------------------

// A snapshot in two parts, then deltas: removals and leases apply to the object of their stamp
// only, a repeated record changes nothing, lease ends are this host's clock plus what was left.
TEST(ChangeMirror, SnapshotThenDeltasInOrder) {
  ChangeMirror mirror;
  const uint64_t now = 1'000'000;
  EXPECT_EQ(mirror.Apply(Snapshot(7, 10, false, {Published("a", 1, 5000), Published("b", 2)}),
                         now),
            Verdict::kApplied);
  EXPECT_FALSE(mirror.synced());
  EXPECT_EQ(mirror.size(), 0u) << "a snapshot counts only when whole";
  EXPECT_EQ(mirror.Apply(Snapshot(7, 10, true, {Published("c", 3)}), now), Verdict::kApplied);
  EXPECT_TRUE(mirror.synced());
  EXPECT_EQ(mirror.size(), 3u);
  EXPECT_EQ(mirror.term(), 7u);
  EXPECT_EQ(mirror.LeaseEnd("a", 1), now + 5000);
  EXPECT_EQ(mirror.LeaseEnd("a", 9), 0u) << "another object of the key";
  EXPECT_EQ(mirror.LeaseEnd("b", 2), 0u);

  EXPECT_EQ(mirror.Apply(Delta(7, 10, {Leased("b", 2, 800), Gone("c", 99), Gone("a", 1)}), now + 1),
            Verdict::kApplied);
  EXPECT_EQ(mirror.LeaseEnd("b", 2), now + 801);
  EXPECT_EQ(mirror.size(), 2u) << "c's removal named another stamp";
  EXPECT_EQ(mirror.Apply(Delta(7, 13, {Published("a", 4, 300), Leased("a", 1, 9000)}), now + 2),
            Verdict::kApplied);
  EXPECT_EQ(mirror.LeaseEnd("a", 4), now + 302) << "a lease of the replaced object changes nothing";
  EXPECT_EQ(mirror.Apply(Delta(7, 15, {}), now + 3), Verdict::kApplied) << "a beat";
  EXPECT_EQ(mirror.Apply(Delta(7, 15, {Leased("b", 2, 0)}), now + 4), Verdict::kApplied);
  EXPECT_EQ(mirror.LeaseEnd("b", 2), 0u) << "a dropped lease";
}

// Every way a delta can fail to follow on: the mirror applies none of it, takes nothing but a
// snapshot afterwards (not even the delta that would have been next), and the snapshot heals it.
TEST(ChangeMirror, AGapForcesANewSnapshot) {
  struct Case {
    const char* what;
    pb::ChangeBatch bad;
  };
  const Case cases[] = {
      {"a record skipped", Delta(3, 6, {Published("x", 8)})},
      {"a record repeated from before", Delta(3, 4, {Published("x", 8)})},
      {"a delta of a newer term without its snapshot", Delta(4, 5, {Published("x", 8)})},
  };
  for (const Case& c : cases) {
    ChangeMirror mirror;
    ASSERT_EQ(mirror.Apply(Snapshot(3, 5, true, {Published("k", 1, 1000)}), 0), Verdict::kApplied);
    EXPECT_EQ(mirror.Apply(c.bad, 0), Verdict::kResync) << c.what;
    EXPECT_FALSE(mirror.synced()) << c.what;
    EXPECT_EQ(mirror.LeaseEnd("x", 8), 0u) << c.what;
    EXPECT_EQ(mirror.Apply(Delta(3, 5, {Published("y", 9)}), 0), Verdict::kResync) << c.what;
    EXPECT_EQ(mirror.LeaseEnd("k", 1), 1000u) << c.what << ": the last whole state stays";
    EXPECT_EQ(mirror.Apply(Snapshot(4, 20, true, {Published("z", 10, 50)}), 0),
              Verdict::kApplied)
        << c.what;
    EXPECT_TRUE(mirror.synced()) << c.what;
    EXPECT_EQ(mirror.LeaseEnd("k", 1), 0u) << c.what << ": the snapshot replaced everything";
    EXPECT_EQ(mirror.Apply(Delta(4, 20, {Published("w", 11)}), 0), Verdict::kApplied) << c.what;
    EXPECT_EQ(mirror.size(), 2u) << c.what;
  }
  // Before any snapshot, no delta counts.
  ChangeMirror fresh;
  EXPECT_EQ(fresh.Apply(Delta(1, 1, {Published("a", 1)}), 0), Verdict::kResync);
  EXPECT_EQ(fresh.size(), 0u);
}

// A deposed leader's stream (an older term than one taken) is refused whole and changes
// nothing, snapshot or delta.
TEST(ChangeMirror, AnOlderTermIsRefused) {
  ChangeMirror mirror;
  ASSERT_EQ(mirror.Apply(Snapshot(9, 1, true, {Published("a", 1, 4000)}), 0), Verdict::kApplied);
  EXPECT_EQ(mirror.Apply(Snapshot(8, 1, true, {Published("a", 2, 9000)}), 0),
            Verdict::kOlderTerm);
  EXPECT_EQ(mirror.Apply(Delta(8, 1, {Gone("a", 1)}), 0), Verdict::kOlderTerm);
  EXPECT_TRUE(mirror.synced());
  EXPECT_EQ(mirror.term(), 9u);
  EXPECT_EQ(mirror.LeaseEnd("a", 1), 4000u);
  EXPECT_EQ(mirror.Apply(Delta(9, 1, {Leased("a", 1, 10)}), 0), Verdict::kApplied);
}

// A stream cut in the middle of a snapshot: the parts received go, the last whole state stays;
// the next stream's snapshot is taken from its own first part.
TEST(ChangeMirror, ACutSnapshotLeavesTheLastWholeState) {
  ChangeMirror mirror;
  ASSERT_EQ(mirror.Apply(Snapshot(2, 1, true, {Published("old", 1, 700)}), 0), Verdict::kApplied);
  mirror.StreamLost();
  ASSERT_EQ(mirror.Apply(Snapshot(3, 40, false, {Published("new", 2, 900)}), 0),
            Verdict::kApplied);
  mirror.StreamLost();
  EXPECT_EQ(mirror.LeaseEnd("old", 1), 700u);
  EXPECT_EQ(mirror.LeaseEnd("new", 2), 0u);
  // Parts of two different snapshots never make one.
  ASSERT_EQ(mirror.Apply(Snapshot(3, 50, false, {Published("p", 3)}), 0), Verdict::kApplied);
  EXPECT_EQ(mirror.Apply(Snapshot(3, 60, true, {Published("q", 4)}), 0), Verdict::kResync);
  EXPECT_EQ(mirror.LeaseEnd("old", 1), 700u);
  ASSERT_EQ(mirror.Apply(Snapshot(3, 60, true, {Published("q", 4, 5)}), 0), Verdict::kApplied);
  EXPECT_EQ(mirror.size(), 1u);
  EXPECT_EQ(mirror.LeaseEnd("q", 4), 5u);
}

// ---- the secret ------------------------------------------------------------------------------

TEST(FollowSecret, OnlyTheLeadersOwnSecretOfItsTermMatches) {
  const std::string secret = ha::NewFollowSecret();
  ASSERT_EQ(secret.size(), ha::kFollowSecretBytes);
  EXPECT_NE(secret, ha::NewFollowSecret());
  std::string off_by_one = secret;
  off_by_one[15] ^= 1;
  struct Case {
    const char* what;
    std::string presented;
    bool matches;
  };
  const Case cases[] = {
      {"the secret", secret, true},
      {"none", "", false},
      {"one bit off", off_by_one, false},
      {"a prefix", secret.substr(0, 8), false},
      {"longer", secret + "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ha::FollowSecretMatches(secret, c.presented), c.matches) << c.what;
  }
  EXPECT_FALSE(ha::FollowSecretMatches("", "")) << "no secret set admits nobody";
  std::string read;
  ASSERT_TRUE(ha::ParseFollowSecretValue(ha::FollowSecretValue(41, secret), 41, &read));
  EXPECT_EQ(read, secret);
  EXPECT_FALSE(ha::ParseFollowSecretValue(ha::FollowSecretValue(40, secret), 41, &read))
      << "a deposed leader's secret";
  EXPECT_FALSE(ha::ParseFollowSecretValue("41:zz", 41, &read));
}

// ---- the leader's stream, fed by a real meta -------------------------------------------------

// A leader's meta with one client segment, its journal attached as the change feed, and the
// handlers that serve Follow.
class Leader {
 public:
  static constexpr uint64_t kTerm = 12;

  explicit Leader(const std::string& name,
                  size_t journal_capacity = ChangeJournal::kDefaultCapacity)
      : meta_(std::make_shared<Meta>(name)),
        journal_(std::make_shared<ChangeJournal>(journal_capacity)),
        handlers_(meta_),
        secret_(ha::NewFollowSecret()) {
    memory_ = SealedSegment(4 << 20);
    EXPECT_EQ(meta_->Join({ServiceTier{ZVO_MEDIA_DRAM, memory_}}, &service_, ""), ZVO_OK);
    meta_->AttachChangeFeed(journal_);
    handlers_.set_term(kTerm);
    handlers_.set_follow(journal_, secret_);
  }
  ~Leader() {
    handlers_.Shutdown();
    meta_->Leave(service_);
  }

  void Put(const std::string& key) { ASSERT_EQ(TryPut(key), ZVO_OK); }
  int32_t TryPut(const std::string& key) {
    WriteGrant grant;
    const int32_t placed = meta_->Place(key, 1000, ReplicateConfig(), service_, &grant);
    return placed != ZVO_OK ? placed : meta_->Publish(key, std::move(grant));
  }
  uint64_t StampOf(const std::string& key) {
    uint64_t stamp = 0;
    meta_->VisitKeyedObjects([&](const std::string& k, const qor::zvo::engine::Object& object) {
      if (k == key) stamp = object.stamp;
    });
    return stamp;
  }

  Meta& meta() { return *meta_; }
  MetaRpcService& handlers() { return handlers_; }
  const std::string& secret() const { return secret_; }
  const std::shared_ptr<SegmentMemory>& memory() const { return memory_; }

 private:
  std::shared_ptr<Meta> meta_;
  std::shared_ptr<ChangeJournal> journal_;
  MetaRpcService handlers_;
  std::string secret_;
  std::shared_ptr<SegmentMemory> memory_;
  int32_t service_ = -1;
};

// A follower's stream on a thread of its own, into a mirror, until stopped.
class Follower {
 public:
  Follower(MetaRpcService& handlers, const std::string& secret,
           std::function<void(const pb::ChangeBatch&)> on_batch = nullptr)
      : thread_([this, &handlers, secret, on_batch] {
          pb::FollowRequest request;
          request.set_secret(secret);
          status_ = handlers.Follow(
              RpcCaller{}, request,
              [&](const pb::ChangeBatch& batch) {
                if (on_batch) on_batch(batch);
                return mirror_.Apply(batch, NowMs()) == Verdict::kApplied;
              },
              [this] { return stop_.load(); });
          ended_ = true;
        }) {}
  ~Follower() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits up to 5 s for `done`.
  bool Await(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  ChangeMirror& mirror() { return mirror_; }
  bool ended() const { return ended_; }
  grpc::StatusCode code() const { return status_.error_code(); }

 private:
  ChangeMirror mirror_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  grpc::Status status_;
  std::thread thread_;
};

// Objects there before the follower are in its snapshot; puts, leases, drops and removals made
// while it follows arrive in order; a removal refused while leased changes nothing.
TEST(ChangeStream, AFollowerSeesTheSnapshotAndEveryChange) {
  Leader leader("change-stream-every-change");
  leader.Put("before");
  ASSERT_EQ(leader.meta().AddLeases({"before"}, 60000), std::vector<int32_t>{ZVO_OK});
  const uint64_t before = leader.StampOf("before");
  Follower follower(leader.handlers(), leader.secret());
  ASSERT_TRUE(follower.Await([&] { return follower.mirror().synced(); }));
  const uint64_t lease_end = follower.mirror().LeaseEnd("before", before);
  EXPECT_GT(lease_end, NowMs() + 55000);
  EXPECT_LE(lease_end, NowMs() + 60000 + 100);

  for (int i = 0; i < 50; ++i) leader.Put("k" + std::to_string(i));
  ASSERT_EQ(leader.meta().AddLeases({"k1", "k2"}, 30000), std::vector<int32_t>(2, ZVO_OK));
  ASSERT_EQ(leader.meta().DropLeases({"k2"}), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(leader.meta().Remove({"before", "k3"}), (std::vector<int32_t>{ZVO_EBUSY, ZVO_OK}));
  const uint64_t k1 = leader.StampOf("k1");
  const uint64_t k2 = leader.StampOf("k2");
  ASSERT_TRUE(follower.Await([&] { return follower.mirror().size() == 50; }))
      << follower.mirror().size();
  ASSERT_TRUE(follower.Await([&] { return follower.mirror().LeaseEnd("k1", k1) != 0; }));
  EXPECT_GT(follower.mirror().LeaseEnd("k1", k1), NowMs() + 25000);
  EXPECT_EQ(follower.mirror().LeaseEnd("k2", k2), 0u);
  EXPECT_EQ(follower.mirror().LeaseEnd("before", before), lease_end) << "still leased";
  follower.Stop();
  EXPECT_EQ(follower.code(), grpc::StatusCode::OK);
}

// A follower that does not read while more changes are made than the journal keeps is sent
// back (ABORTED) rather than handed a stream with a hole; the writers never waited for it.
TEST(ChangeStream, AFollowerThatFallsBehindIsSentBackToASnapshot) {
  Leader leader("change-stream-behind", /*journal_capacity=*/8);
  std::atomic<bool> hold{true};
  std::atomic<int> batches{0};
  Follower follower(leader.handlers(), leader.secret(), [&](const pb::ChangeBatch&) {
    ++batches;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(follower.Await([&] { return batches.load() >= 1; }));  // held in its snapshot
  for (int i = 0; i < 20; ++i) leader.Put("k" + std::to_string(i));  // none of these waits
  hold = false;
  ASSERT_TRUE(follower.Await([&] { return follower.ended(); }));
  EXPECT_EQ(follower.code(), grpc::StatusCode::ABORTED);
  // Following again starts from a snapshot that holds all of it.
  Follower again(leader.handlers(), leader.secret());
  ASSERT_TRUE(again.Await([&] { return again.mirror().size() == 20; }));
}

// Only a follower with the leader's secret gets anything; one whose seen term is newer than the
// leader's is refused too (a deposed leader streams to nobody).
TEST(ChangeStream, AFollowerWithoutTheSecretGetsNothing) {
  Leader leader("change-stream-refused");
  leader.Put("hidden");
  std::string wrong = leader.secret();
  wrong[0] ^= 0x40;
  struct Case {
    const char* what;
    std::string secret;
    uint64_t seen_term;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"no secret", "", 0, grpc::StatusCode::PERMISSION_DENIED},
      {"a wrong secret", wrong, 0, grpc::StatusCode::PERMISSION_DENIED},
      {"a secret of the right length but made up", ha::NewFollowSecret(), 0,
       grpc::StatusCode::PERMISSION_DENIED},
      {"the secret, to a leader of an older term", leader.secret(), Leader::kTerm + 1,
       grpc::StatusCode::FAILED_PRECONDITION},
  };
  for (const Case& c : cases) {
    pb::FollowRequest request;
    request.set_secret(c.secret);
    request.set_seen_term(c.seen_term);
    int written = 0;
    const grpc::Status status = leader.handlers().Follow(
        RpcCaller{}, request, [&](const pb::ChangeBatch&) { return ++written, true; },
        [] { return false; });
    EXPECT_EQ(status.error_code(), c.code) << c.what;
    EXPECT_EQ(written, 0) << c.what;
    EXPECT_EQ(status.error_message().find(leader.secret()), std::string::npos) << c.what;
  }
  // A service that keeps no journal (backup_enable off) lets nobody follow.
  MetaRpcService plain(std::make_shared<Meta>("change-stream-no-journal"));
  pb::FollowRequest request;
  request.set_secret(leader.secret());
  EXPECT_EQ(plain.Follow(RpcCaller{}, request, [](const pb::ChangeBatch&) { return true; },
                         [] { return false; })
                .error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
}

// Writers put, remove, lease and drop leases of a few keys on many threads while a follower
// joins in the middle (its snapshot races the writers): once they are done and the stream has
// caught up, the mirror holds exactly the leader's objects (key and stamp), leased exactly
// where the leader's are, with about the same end.
TEST(ChangeStream, AMirrorFollowingConcurrentWritersEndsEqualToTheIndex) {
  Leader leader("change-stream-concurrent");
  constexpr int kThreads = 4;
  constexpr int kOps = 1500;
  constexpr int kKeys = 48;
  std::atomic<int> done_ops{0};
  auto work = [&](int seed) {
    std::mt19937 random(static_cast<uint32_t>(seed));
    for (int i = 0; i < kOps; ++i, ++done_ops) {
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const std::string key = "k" + std::to_string(random() % kKeys);
      switch (random() % 4) {
        case 0: leader.TryPut(key); break;
        case 1: leader.meta().Remove({key}); break;
        case 2: leader.meta().AddLeases({key}, 1000 + random() % 60000); break;
        default: leader.meta().DropLeases({key}); break;
      }
    }
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) writers.emplace_back(work, t + 1);
  while (done_ops.load() < kThreads * kOps / 3) std::this_thread::yield();
  std::atomic<int> ops_at_snapshot{-1};
  Follower follower(leader.handlers(), leader.secret(), [&](const pb::ChangeBatch& batch) {
    if (batch.snapshot_done()) ops_at_snapshot = done_ops.load();
  });
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(follower.Await([&] { return ops_at_snapshot.load() >= 0; }));
  // The snapshot must race the writers, not follow them.
  EXPECT_LT(ops_at_snapshot.load(), kThreads * kOps) << "make the writers do more";

  std::map<std::string, std::pair<uint64_t, uint64_t>> index;  // key -> stamp, lease end
  leader.meta().VisitKeyedObjects([&](const std::string& key, const qor::zvo::engine::Object& o) {
    index[key] = {o.stamp, o.lease_until_ms.load()};
  });
  const auto matches = [&] {
    if (!follower.mirror().synced() || follower.mirror().size() != index.size()) return false;
    for (const auto& [key, object] : index) {
      const uint64_t mirrored = follower.mirror().LeaseEnd(key, object.first);
      const bool leased = object.second > NowMs() + 1000;  // not ending while we look
      if (leased && (mirrored == 0 || mirrored + 500 < object.second ||
                     mirrored > object.second + 500)) {
        return false;
      }
      if (object.second == 0 && mirrored != 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(follower.Await(matches))
      << "mirror " << follower.mirror().size() << " objects, index " << index.size();
}

// The observer that metrics and KV-cache events use stays attached beside the journal: both see
// every publish and removal.
TEST(ChangeStream, TheObserverKeepsSeeingChangesBesideTheJournal) {
  struct Counting final : qor::zvo::engine::MetaObserver {
    std::atomic<int> stored{0};
    std::atomic<int> removed{0};
    void OnStored(const std::string&, const qor::zvo::engine::Object&, uint64_t) override {
      ++stored;
    }
    void OnRemoved(const std::string&, const qor::zvo::engine::Object&,
                   qor::zvo::engine::RemovalCause, uint64_t) override {
      ++removed;
    }
    void OnCleared(uint64_t, uint64_t) override {}
    void OnRead(uint64_t, uint64_t) override {}
    void OnReadMissed() override {}
    void OnJoined(int32_t, const std::string&) override {}
    void OnLeft(int32_t) override {}
  };
  Leader leader("change-stream-beside-observer");
  auto counting = std::make_shared<Counting>();
  leader.meta().AttachObserver(counting);
  Follower follower(leader.handlers(), leader.secret());
  ASSERT_TRUE(follower.Await([&] { return follower.mirror().synced(); }));
  for (int i = 0; i < 10; ++i) leader.Put("k" + std::to_string(i));
  ASSERT_EQ(leader.meta().Remove({"k0", "k1"}), std::vector<int32_t>(2, ZVO_OK));
  ASSERT_TRUE(follower.Await([&] { return follower.mirror().size() == 8; }));
  EXPECT_EQ(counting->stored.load(), 10);
  EXPECT_EQ(counting->removed.load(), 2);
  leader.meta().DetachObserver(counting.get());
}

// ---- promotion -------------------------------------------------------------------------------

// The leader dies with a leased and an unleased object in a client's segment; a successor that
// inherits the mirror keeps the lease of the leased one (removal -EBUSY, until the lease is
// dropped) once the segment is recovered; one without a mirror does not. An object replaced
// since the mirror saw it (another stamp) gets no lease of the old one.
TEST(Promotion, ASuccessorWithTheMirrorKeepsTheLeases) {
  for (const bool inherit : {true, false}) {
    SCOPED_TRACE(inherit ? "with the mirror" : "without");
    std::string why;
    auto leader = std::make_unique<Leader>(inherit ? "promotion-with" : "promotion-without");
    leader->Put("leased");
    leader->Put("plain");
    ASSERT_EQ(leader->meta().AddLeases({"leased"}, 60000), std::vector<int32_t>{ZVO_OK});
    auto follower = std::make_unique<Follower>(leader->handlers(), leader->secret());
    const uint64_t stamp = leader->StampOf("leased");
    ASSERT_TRUE(follower->Await([&] { return follower->mirror().LeaseEnd("leased", stamp) != 0; }));
    follower->Stop();
    ChangeMirror& mirror = follower->mirror();

    // The leader is gone; the segment outlives it.
    Meta successor(inherit ? "promotion-successor-with" : "promotion-successor-without");
    if (inherit) {
      successor.InheritLeases([&mirror](const std::string& key, uint64_t object_stamp) {
        return mirror.LeaseEnd(key, object_stamp);
      });
    }
    std::shared_ptr<SegmentMemory> attached = SegmentMemory::AttachShared(
        leader->memory()->path(), leader->memory()->capacity(), 0, &why);
    ASSERT_TRUE(attached) << why;
    int32_t id = -1;
    ASSERT_EQ(successor.Join({ServiceTier{ZVO_MEDIA_DRAM, attached}}, &id, ""), ZVO_OK);
    ASSERT_EQ(successor.Recover(attached->id(), ScanStamps(*attached)), 2u);
    EXPECT_EQ(successor.Remove({"plain"}), std::vector<int32_t>{ZVO_OK});
    EXPECT_EQ(successor.Remove({"leased"}),
              std::vector<int32_t>{inherit ? ZVO_EBUSY : ZVO_OK});
    if (inherit) {
      qor::zvo::engine::Meta::KeyView view;
      ASSERT_TRUE(successor.InspectKey("leased", &view));
      EXPECT_GT(view.lease_left_ms, 55000u);
      ASSERT_EQ(successor.DropLeases({"leased"}), std::vector<int32_t>{ZVO_OK});
      EXPECT_EQ(successor.Remove({"leased"}), std::vector<int32_t>{ZVO_OK});
    }
    successor.Leave(id);
    follower.reset();
    leader.reset();
  }
}

}  // namespace
}  // namespace zvo_test
