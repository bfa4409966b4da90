// meta_lease_test.cpp: leases in the meta: a leased object never goes and leaves the eviction
// order while leased, comes back when its lease ends or is dropped, renewals extend without
// filing anything, the TTL is bounded (locally and at the meta service's port), and objects
// rebuilt in the index (a service leaving, recovery finding another copy) keep their lease.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/rpc_common.h"
#include "segment_scan.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::FoundObject;
using qor::zvo::engine::kMaxLeaseTtlMs;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::NowMs;
using qor::zvo::engine::RpcCaller;
using qor::zvo::engine::ScanStamps;
using qor::zvo::engine::Segment;
using qor::zvo::engine::SegmentMemory;
using qor::zvo::engine::ServiceTier;
using qor::zvo::engine::WriteGrant;

constexpr uint64_t kKiB = 1024;

std::string Key(int i) { return "k" + std::to_string(i); }

std::vector<std::string> Keys(int from, int to) {
  std::vector<std::string> keys;
  for (int i = from; i < to; ++i) keys.push_back(Key(i));
  return keys;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One meta with one service whose DRAM tier is `capacity` bytes, watermarks 90/80.
class OneSegment {
 public:
  explicit OneSegment(uint64_t capacity) : meta_(std::make_shared<Meta>("lease-test")) {
    std::string why;
    auto memory = meta_->MakeSegment(capacity, &why);
    EXPECT_TRUE(memory) << why;
    EXPECT_EQ(meta_->Join({ServiceTier{ZVO_MEDIA_DRAM, memory}}, &service_, ""), ZVO_OK);
  }
  ~OneSegment() { meta_->Leave(service_); }

  Meta& meta() { return *meta_; }
  Segment& segment() { return *meta_->Services().at(0).tiers[ZVO_MEDIA_DRAM]; }
  int32_t Put(const std::string& key, uint64_t size) {
    WriteGrant grant;
    const int32_t placed = meta_->Place(key, size, ReplicateConfig(), service_, &grant);
    if (placed != ZVO_OK) return placed;
    return meta_->Publish(key, std::move(grant));
  }
  std::vector<int32_t> Exist(const std::vector<std::string>& keys) {
    return meta_->ContainsEach(keys);
  }

 private:
  std::shared_ptr<Meta> meta_;
  int32_t service_ = -1;
};

// ---- the TTL's bound ---------------------------------------------------------------------------

struct TtlCase {
  const char* what;
  uint64_t ttl_ms;
  int32_t status;  // for the present key; the absent one answers it too unless 0
};

void PrintTo(const TtlCase& c, std::ostream* out) { *out << c.what; }

class ALeaseTtl : public ::testing::TestWithParam<TtlCase> {};

TEST_P(ALeaseTtl, IsBoundedAndALongerOneLeasesNothing) {
  const TtlCase& c = GetParam();
  OneSegment store(1 << 20);
  ASSERT_EQ(store.Put("a", 100), ZVO_OK);
  const uint64_t before = NowMs();
  EXPECT_EQ(store.meta().AddLeases({"a", "absent"}, c.ttl_ms),
            (std::vector<int32_t>{c.status, c.status == ZVO_OK ? ZVO_ENOENT : c.status}))
      << c.what;
  const uint64_t until = store.meta().index().Find("a")->lease_until_ms.load();
  EXPECT_LE(until, NowMs() + kMaxLeaseTtlMs) << c.what;
  if (c.status == ZVO_OK) {
    EXPECT_GT(until, before) << c.what;
    EXPECT_EQ(store.meta().Remove({"a"}), std::vector<int32_t>{ZVO_EBUSY}) << c.what;
    EXPECT_EQ(store.meta().RemoveAll(), ZVO_EBUSY) << c.what;
    EXPECT_EQ(store.meta().DropLeases({"a"}), std::vector<int32_t>{ZVO_OK}) << c.what;
  } else {
    EXPECT_EQ(until, 0u) << c.what;
  }
  // Nothing is left unremovable.
  EXPECT_EQ(store.meta().RemoveAll(), ZVO_OK) << c.what;
  EXPECT_EQ(store.Exist({"a"}), std::vector<int32_t>{0}) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ALeaseTtl,
    ::testing::Values(TtlCase{"one hour exactly", kMaxLeaseTtlMs, ZVO_OK},
                      TtlCase{"one second", 1000, ZVO_OK},
                      TtlCase{"0, the default", 0, ZVO_OK},
                      TtlCase{"one hour and a millisecond", kMaxLeaseTtlMs + 1, ZVO_EINVAL},
                      TtlCase{"2^63", uint64_t{1} << 63, ZVO_EINVAL},
                      TtlCase{"2^64-1", UINT64_MAX, ZVO_EINVAL}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(LeaseTtl, AConfiguredDefaultAboveTheBoundIsCut) {
  OneSegment store(1 << 20);
  ASSERT_EQ(store.Put("a", 100), ZVO_OK);
  store.meta().settings().lease_ttl_ms.store(UINT64_MAX);
  ASSERT_EQ(store.meta().AddLeases({"a"}, 0), std::vector<int32_t>{ZVO_OK});
  const uint64_t until = store.meta().index().Find("a")->lease_until_ms.load();
  EXPECT_GT(until, NowMs() + kMaxLeaseTtlMs - 60000);
  EXPECT_LE(until, NowMs() + kMaxLeaseTtlMs);
}

// The meta service's handler answers as the meta does: a client cannot take a lease longer
// than the bound through the port either.
TEST(LeaseTtl, IsBoundedAtTheMetaServicesPort) {
  auto meta = std::make_shared<Meta>("lease-rpc-test");
  MetaRpcService service(meta);
  auto memory = SealedSegment(1 << 20);
  ASSERT_TRUE(memory);
  pb::JoinRequest join;
  join.set_pid(getpid());
  pb::SegmentOffer* offer = join.add_segments();
  offer->set_medium(ZVO_MEDIA_DRAM);
  offer->set_capacity(1 << 20);
  offer->set_path(memory->path());
  join.set_host(qor::zvo::engine::HostIdentity());
  pb::JoinReply joined;
  ASSERT_TRUE(service.Join(RpcCaller(), join, &joined).ok());
  ASSERT_EQ(joined.status(), ZVO_OK) << joined.why();
  RpcCaller caller;
  caller.has_token = true;
  caller.token = qor::zvo::engine::TokenText(joined.token());
  // The object is published through the meta itself; the lease goes through the port.
  WriteGrant grant;
  ASSERT_EQ(meta->Place("a", 100, ReplicateConfig(), joined.service_id(), &grant), ZVO_OK);
  ASSERT_EQ(meta->Publish("a", std::move(grant)), ZVO_OK);

  auto lease = [&](uint64_t ttl_ms) {
    pb::LeaseRequest request;
    request.add_keys("a");
    request.add_keys("absent");
    request.set_ttl_ms(ttl_ms);
    pb::StatusList reply;
    EXPECT_TRUE(service.AddLeases(caller, request, &reply).ok());
    return std::vector<int32_t>(reply.status().begin(), reply.status().end());
  };
  EXPECT_EQ(lease(UINT64_MAX), (std::vector<int32_t>{ZVO_EINVAL, ZVO_EINVAL}));
  EXPECT_EQ(lease(kMaxLeaseTtlMs + 1), (std::vector<int32_t>{ZVO_EINVAL, ZVO_EINVAL}));
  pb::ServiceRequest all;
  pb::Status removed;
  ASSERT_TRUE(service.RemoveAll(caller, all, &removed).ok());
  EXPECT_EQ(removed.status(), ZVO_OK);  // the refused leases pinned nothing
  EXPECT_EQ(meta->Contains("a"), false);
}

// ---- leases and the eviction order -------------------------------------------------------------

// 64 KiB objects in a 1 MiB segment (watermarks 90/80: about fourteen fit).
constexpr uint64_t kObject = 64 * kKiB;

TEST(LeasedObjects, LeaveTheEvictionOrderAndAreNeverEvicted) {
  OneSegment store(1 << 20);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(store.Put(Key(i), kObject), ZVO_OK);
  ASSERT_EQ(store.meta().AddLeases(Keys(0, 4), 60000), std::vector<int32_t>(4, ZVO_OK));
  // At once, before any eviction met them: eviction never walks them.
  EXPECT_EQ(store.segment().held_length(), 4u);
  EXPECT_EQ(store.segment().lru_length(), 4u);
  for (int i = 100; i < 140; ++i) ASSERT_EQ(store.Put(Key(i), kObject), ZVO_OK);
  EXPECT_EQ(store.Exist(Keys(0, 8)), (std::vector<int32_t>{1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(store.segment().held_length(), 4u);
  EXPECT_GT(store.meta().counters().evicted.load(), 30u);
}

TEST(LeasedObjects, ComeBackLeastRecentlyUsedWhenTheLeaseIsDropped) {
  OneSegment store(1 << 20);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(store.Put(Key(i), kObject), ZVO_OK);
  ASSERT_EQ(store.meta().AddLeases({Key(0), Key(1)}, 60000), std::vector<int32_t>(2, ZVO_OK));
  ASSERT_EQ(store.meta().DropLeases({Key(1)}), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(store.segment().held_length(), 1u);
  // k1 is the oldest candidate again; k2.. follow in their order.
  ASSERT_EQ(store.Put("n0", kObject), ZVO_OK);
  ASSERT_EQ(store.Put("n1", kObject), ZVO_OK);
  ASSERT_EQ(store.Put("n2", kObject), ZVO_OK);
  const std::vector<int32_t> exist = store.Exist({Key(0), Key(1), Key(11), "n2"});
  EXPECT_EQ(exist, (std::vector<int32_t>{1, 0, 1, 1}));
}

TEST(LeasedObjects, ComeBackWhenTheLeaseEndsWithoutAnyoneDroppingIt) {
  OneSegment store(1 << 20);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(store.Put(Key(i), kObject), ZVO_OK);
  ASSERT_EQ(store.meta().AddLeases(Keys(0, 12), 30), std::vector<int32_t>(12, ZVO_OK));
  EXPECT_EQ(store.segment().lru_length(), 0u);
  SleepMs(100);
  // No duties run: the expiry's timer brought them back, and they go before every object put
  // since (among themselves they are equals: none was used while leased).
  std::vector<std::string> fresh;
  for (int i = 0; i < 6; ++i) {
    fresh.push_back("n" + std::to_string(i));
    ASSERT_EQ(store.Put(fresh.back(), kObject), ZVO_OK);
  }
  EXPECT_EQ(store.Exist(fresh), std::vector<int32_t>(6, 1));
  const std::vector<int32_t> old = store.Exist(Keys(0, 12));
  EXPECT_GE(std::count(old.begin(), old.end(), 0), 4);
  EXPECT_EQ(store.segment().held_length(), 0u);
  EXPECT_EQ(store.meta().leases().size(), 0u);
}

TEST(LeasedObjects, ThatAreAllTheSegmentHoldsGoOnceTheirLeaseEnded) {
  OneSegment store(1 << 20);
  const int stored = 13;  // 832 KiB: under the high watermark
  for (int i = 0; i < stored; ++i) ASSERT_EQ(store.Put(Key(i), kObject), ZVO_OK);
  ASSERT_EQ(store.meta().counters().evicted.load(), 0u);
  ASSERT_EQ(store.meta().AddLeases(Keys(0, stored), 60000),
            std::vector<int32_t>(stored, ZVO_OK));
  ASSERT_EQ(store.meta().AddLeases(Keys(0, stored), 20), std::vector<int32_t>(stored, ZVO_OK))
      << "a shorter lease leaves the longer one";
  // Everything left is leased: nothing may go.
  EXPECT_EQ(store.Put("big", 512 * kKiB), ZVO_ENOMEM);
  ASSERT_EQ(store.meta().DropLeases(Keys(0, stored)), std::vector<int32_t>(stored, ZVO_OK));
  ASSERT_EQ(store.meta().AddLeases(Keys(0, stored), 20), std::vector<int32_t>(stored, ZVO_OK));
  SleepMs(50);
  EXPECT_EQ(store.Put("big", 512 * kKiB), ZVO_OK);
}

TEST(Renewals, ExtendTheLeaseAndFileNothingNew) {
  OneSegment store(1 << 20);
  ASSERT_EQ(store.Put("a", kObject), ZVO_OK);
  ASSERT_EQ(store.meta().AddLeases({"a"}, 40), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(store.meta().leases().size(), 1u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(store.meta().AddLeases({"a"}, 500), std::vector<int32_t>{ZVO_OK});
  }
  EXPECT_EQ(store.meta().leases().size(), 1u);
  SleepMs(80);  // past the first lease's end: its entry comes due and finds the renewal
  store.meta().RunDuties();
  EXPECT_EQ(store.meta().Remove({"a"}), std::vector<int32_t>{ZVO_EBUSY});
  EXPECT_EQ(store.segment().held_length(), 1u);
  EXPECT_EQ(store.meta().leases().size(), 1u);
  SleepMs(500);
  store.meta().RunDuties();
  EXPECT_EQ(store.segment().held_length(), 0u);
  EXPECT_EQ(store.segment().lru_length(), 1u);
  EXPECT_EQ(store.meta().leases().size(), 0u);
  EXPECT_EQ(store.meta().Remove({"a"}), std::vector<int32_t>{ZVO_OK});
}

// A read of a leased object brings its block to the front of the LRU list; the eviction that
// meets it sets it aside again, and it still comes back when the lease ends.
TEST(LeasedObjects, ReadWhileLeasedAreSetAsideAgainAndStillComeBack) {
  OneSegment store(1 << 20);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(store.Put(Key(i), kObject), ZVO_OK);
  ASSERT_EQ(store.meta().AddLeases({Key(0)}, 150), std::vector<int32_t>{ZVO_OK});
  qor::zvo::engine::ReadGrant grant;
  ASSERT_EQ(store.meta().FindForRead(Key(0), 0, &grant), ZVO_OK);
  grant = {};
  EXPECT_EQ(store.segment().held_length(), 0u);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(store.Put("n" + std::to_string(i), kObject), ZVO_OK);
  EXPECT_EQ(store.Exist({Key(0)}), std::vector<int32_t>{1});
  EXPECT_EQ(store.segment().held_length(), 1u);
  SleepMs(200);
  store.meta().RunDuties();
  EXPECT_EQ(store.segment().held_length(), 0u);
  ASSERT_EQ(store.Put("last", kObject), ZVO_OK);
  ASSERT_EQ(store.Put("last2", kObject), ZVO_OK);
  EXPECT_EQ(store.Exist({Key(0)}), std::vector<int32_t>{0});
}

// Thousands of leased small objects and a few unleased ones: every eviction still brings the
// segment down to its low watermark from the unleased ones alone, and leaves the leased be.
TEST(Eviction, WithManyLeasedObjectsFreesUnleasedOnesToTheWatermark) {
  constexpr uint64_t kCapacity = 4 << 20;
  constexpr uint64_t kSmall = 256;
  OneSegment store(kCapacity);
  const int leased = static_cast<int>(kCapacity / 2 / kSmall);
  for (int i = 0; i < leased; ++i) ASSERT_EQ(store.Put(Key(i), kSmall), ZVO_OK);
  ASSERT_EQ(store.meta().AddLeases(Keys(0, leased), 60000), std::vector<int32_t>(leased, ZVO_OK));
  for (int round = 0; round < 3; ++round) {
    int put = 0;
    // Unleased 4 KiB objects up to the first eviction of this round.
    const uint64_t evicted = store.meta().counters().evicted.load();
    while (store.meta().counters().evicted.load() == evicted) {
      ASSERT_EQ(store.Put("u" + std::to_string(round) + "/" + std::to_string(put++), 4 * kKiB),
                ZVO_OK);
    }
    EXPECT_LE(store.segment().used_bytes(), kCapacity / 100 * 80 + 4 * kKiB) << round;
    EXPECT_EQ(store.segment().held_length(), static_cast<size_t>(leased)) << round;
  }
  EXPECT_EQ(store.meta().ContainsEach(Keys(0, leased)), std::vector<int32_t>(leased, 1));
}

// ---- rebuilt objects keep their lease ----------------------------------------------------------

// One object with a replica on each of two services; one service leaves. The object that takes
// its place keeps the lease, and its surviving block still comes back when the lease ends.
TEST(RebuiltObjects, AServiceLeavingKeepsTheLeaseAndItsEnd) {
  auto meta = std::make_shared<Meta>("lease-thin-test");
  int32_t ids[2];
  std::string why;
  for (int32_t& id : ids) {
    ASSERT_EQ(meta->Join({ServiceTier{ZVO_MEDIA_DRAM, meta->MakeSegment(1 << 20, &why)}}, &id, ""),
              ZVO_OK);
  }
  ReplicateConfig two;
  two.replicaNum = 2;
  WriteGrant grant;
  ASSERT_EQ(meta->Place("a", kObject, two, ids[0], &grant), ZVO_OK);
  ASSERT_EQ(meta->Publish("a", std::move(grant)), ZVO_OK);
  ASSERT_EQ(meta->AddLeases({"a"}, 80), std::vector<int32_t>{ZVO_OK});
  const std::shared_ptr<Segment> kept = meta->Services().at(0).tiers[ZVO_MEDIA_DRAM];
  EXPECT_EQ(kept->held_length(), 1u);
  meta->Leave(ids[1]);
  EXPECT_EQ(meta->Describe({"a"})[0].replicas.size(), 1u);
  EXPECT_EQ(meta->Remove({"a"}), std::vector<int32_t>{ZVO_EBUSY});
  SleepMs(120);
  meta->RunDuties();
  EXPECT_EQ(kept->held_length(), 0u);
  EXPECT_EQ(kept->lru_length(), 1u);
  EXPECT_EQ(meta->Remove({"a"}), std::vector<int32_t>{ZVO_OK});
  meta->Leave(ids[0]);
}

// A restarted meta recovers an object from one segment; a client leases it; the other segment
// holding a copy comes back and is recovered into the same object: the lease stays.
TEST(RebuiltObjects, RecoveryOfAnotherCopyKeepsTheLease) {
  std::string why;
  std::shared_ptr<SegmentMemory> memories[2];
  for (auto& memory : memories) {
    memory = SealedSegment(1 << 20);
    ASSERT_TRUE(memory);
  }
  {
    Meta first("lease-recover-first");
    int32_t ids[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(first.Join({ServiceTier{ZVO_MEDIA_DRAM, memories[i]}}, &ids[i], ""), ZVO_OK);
    }
    ReplicateConfig two;
    two.replicaNum = 2;
    WriteGrant grant;
    ASSERT_EQ(first.Place("a", 1000, two, ids[0], &grant), ZVO_OK);
    ASSERT_EQ(first.Publish("a", std::move(grant)), ZVO_OK);
    // The first meta dies without anyone leaving: both copies stay stamped.
    Meta second("lease-recover-second");
    int32_t again[2];
    std::shared_ptr<SegmentMemory> attached[2];
    for (int i = 0; i < 2; ++i) {
      attached[i] =
          SegmentMemory::AttachShared(memories[i]->path(), memories[i]->capacity(), 0, &why);
      ASSERT_TRUE(attached[i]) << why;
    }
    ASSERT_EQ(second.Join({ServiceTier{ZVO_MEDIA_DRAM, attached[0]}}, &again[0], ""), ZVO_OK);
    ASSERT_EQ(second.Recover(attached[0]->id(), ScanStamps(*attached[0])), 1u);
    ASSERT_EQ(second.AddLeases({"a"}, 60000), std::vector<int32_t>{ZVO_OK});
    ASSERT_EQ(second.Join({ServiceTier{ZVO_MEDIA_DRAM, attached[1]}}, &again[1], ""), ZVO_OK);
    ASSERT_EQ(second.Recover(attached[1]->id(), ScanStamps(*attached[1])), 1u);
    EXPECT_EQ(second.Describe({"a"})[0].replicas.size(), 2u);
    EXPECT_EQ(second.Remove({"a"}), std::vector<int32_t>{ZVO_EBUSY});
    EXPECT_EQ(second.RemoveAll(), ZVO_EBUSY);
    ASSERT_EQ(second.DropLeases({"a"}), std::vector<int32_t>{ZVO_OK});
    EXPECT_EQ(second.Remove({"a"}), std::vector<int32_t>{ZVO_OK});
    for (int32_t id : again) second.Leave(id);
    for (int32_t id : ids) first.Leave(id);
  }
}

}  // namespace
}  // namespace zvo_test
