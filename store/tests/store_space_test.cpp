// store_space_test.cpp: running out of room: LRU eviction between the watermarks, leased and
// pinned objects staying, -ENOMEM only when nothing can go, and abandoned two-phase allocations
// being reclaimed and their space reused.
#include <unistd.h>

#include "global_address.h"
#include "meta.h"
#include "test_support.h"

namespace zvo_test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// The meta service process used to give a test's store its own figures.
qor::zvo::ZvoMetaServiceProcess& Process() {
  static qor::zvo::ZvoMetaServiceProcess process;
  return process;
}

void ConfigureStore(const std::string& url, uint16_t high, uint16_t low,
                    uint32_t alloc_reclaim_ms = 30000) {
  zvo_meta_service_config_t config = create_default_meta_config();
  SetText(config.meta_service_url, url);
  config.evict_threshold_high = high;
  config.evict_threshold_low = low;
  config.alloc_reclaim_ms = alloc_reclaim_ms;
  config.log_level = ZVO_LOG_WARN;
  ASSERT_EQ(Process().Setup(config), ZVO_OK);
}

std::string Key(int i) { return "k" + std::to_string(i); }

// ---- a put that answers 0 stored its object ---------------------------------------------------

enum class Writer { kPut, kPutFrom, kTwoPhase };

// Writes 1 MiB under `key` the way `writer` does; the write's own status.
int32_t WriteMiB(ZelvoStore& store, Writer writer, const std::string& key, uint32_t seed) {
  static std::vector<uint8_t> source;
  source = Pattern(kMiB, seed);
  switch (writer) {
    case Writer::kPut:
      return PutBytes(store, key, source);
    case Writer::kPutFrom: {
      store.RegisterBuffer(Address(source.data()), source.size());
      return store.PutFrom(key, Address(source.data()), kMiB, XMEM_BM_COPY_HOST_TO_STORE,
                           ReplicateConfig());
    }
    case Writer::kTwoPhase: {
      store.RegisterBuffer(Address(source.data()), source.size());
      const std::vector<uint64_t> gva = store.BatchAlloc({key}, {kMiB}, ZVO_MEDIA_DRAM, 0);
      if (gva[0] == 0) return ZVO_ENOMEM;
      const int32_t copied = store.BatchCopy({reinterpret_cast<void*>(gva[0])}, {source.data()},
                                             {kMiB}, XMEM_BM_COPY_HOST_TO_STORE);
      if (copied != ZVO_OK) return copied;
      return store.BatchWriteFinish({key}, {0})[0];
    }
  }
  return ZVO_EINVAL;
}

struct OwnEvictionCase {
  const char* what;
  Writer writer;
  uint16_t high;
  uint16_t low;
  int leased_before;  // 1 MiB objects written and leased before the write under test
};

class APutThatAnswersZero : public ::testing::TestWithParam<OwnEvictionCase> {};

// The write's own watermark eviction has nothing else it may take: the object it just stored
// stays (the segment stays above its mark until something else can go).
TEST_P(APutThatAnswersZero, IsReadableAfterwards) {
  const OwnEvictionCase& c = GetParam();
  ConfigureStore(StoreName(), c.high, c.low);
  auto store = Open(StoreName(), "4MB");
  for (int i = 0; i < c.leased_before; ++i) {
    ASSERT_EQ(PutBytes(*store, Key(i), Pattern(kMiB, i)), ZVO_OK);
    ASSERT_EQ(store->BatchAddLease({Key(i)}, 60000), std::vector<int32_t>{ZVO_OK});
  }
  ASSERT_EQ(WriteMiB(*store, c.writer, "new", 99), ZVO_OK) << c.what;
  EXPECT_EQ(store->IsExist("new"), 1) << c.what;
  // Nor does the meta service's next duty take it.
  qor::zvo::engine::MetaRegistry::Get(StoreName().substr(8))->RunDuties();
  EXPECT_EQ(store->IsExist("new"), 1) << c.what;
  EXPECT_EQ(GetBytes(*store, "new"), Pattern(kMiB, 99)) << c.what;
  // A later write may evict it like any other object.
  ASSERT_EQ(store->BatchRemoveLease({Key(0)}), c.leased_before > 0 ? ZVO_OK : ZVO_ENOENT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, APutThatAnswersZero,
    ::testing::Values(
        OwnEvictionCase{"put beside three leased objects", Writer::kPut, 90, 80, 3},
        OwnEvictionCase{"put_from beside three leased objects", Writer::kPutFrom, 90, 80, 3},
        OwnEvictionCase{"two-phase beside three leased objects", Writer::kTwoPhase, 90, 80, 3},
        OwnEvictionCase{"put alone, watermarks low", Writer::kPut, 10, 5, 0},
        OwnEvictionCase{"put_from alone, watermarks low", Writer::kPutFrom, 10, 5, 0},
        OwnEvictionCase{"two-phase alone, watermarks low", Writer::kTwoPhase, 10, 5, 0}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Eviction, ALaterPutEvictsAnObjectThatAnEarlierPutSpared) {
  ConfigureStore(StoreName(), 10, 5);
  auto store = Open(StoreName(), "4MB");
  ASSERT_EQ(PutBytes(*store, "first", Pattern(kMiB, 1)), ZVO_OK);
  ASSERT_EQ(store->IsExist("first"), 1);
  ASSERT_EQ(PutBytes(*store, "second", Pattern(kMiB, 2)), ZVO_OK);
  EXPECT_EQ(store->BatchIsExist({"first", "second"}), (std::vector<int32_t>{0, 1}));
}

// Leased objects are set aside by the first eviction that meets them, not walked again by
// every later one; they take their LRU place again once their lease is dropped.
TEST(Eviction, LeasedBlocksAreSetAsideAndComeBackWhenTheirLeaseEnds) {
  ConfigureStore(StoreName(), 90, 80);
  auto store = Open(StoreName(), "4MB");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PutBytes(*store, Key(i), Pattern(kMiB, i)), ZVO_OK);
  }
  ASSERT_EQ(store->BatchAddLease({Key(0), Key(1)}, 60000), std::vector<int32_t>(2, ZVO_OK));
  ASSERT_EQ(PutBytes(*store, "a", Pattern(kMiB, 10)), ZVO_OK);  // evicts k2 and sets k0, k1 aside
  EXPECT_EQ(store->BatchIsExist({Key(0), Key(1), Key(2), "a"}),
            (std::vector<int32_t>{1, 1, 0, 1}));
  auto meta = qor::zvo::engine::MetaRegistry::Get(StoreName().substr(8));
  const auto segment = meta->Services().at(0).tiers[ZVO_MEDIA_DRAM];
  EXPECT_EQ(segment->held_length(), 2u);
  EXPECT_EQ(segment->lru_length(), 1u);
  ASSERT_EQ(store->BatchRemoveLease({Key(1)}), ZVO_OK);
  EXPECT_EQ(segment->held_length(), 1u);
  ASSERT_EQ(PutBytes(*store, "b", Pattern(kMiB, 11)), ZVO_OK);  // k1 is the oldest candidate
  EXPECT_EQ(store->BatchIsExist({Key(0), Key(1), "a", "b"}), (std::vector<int32_t>{1, 0, 1, 1}));
}

// ---- eviction between the watermarks -------------------------------------------------------

struct WatermarkCase {
  uint16_t high;
  uint16_t low;
  // With a 10 MiB segment and 1 MiB objects k0..k9 written in order (k0 read again after k8):
  std::vector<int> evicted;
};

class Watermarks : public ::testing::TestWithParam<WatermarkCase> {};

TEST_P(Watermarks, LeastRecentlyUsedGoDownToTheLowMark) {
  const WatermarkCase& c = GetParam();
  ConfigureStore(StoreName(), c.high, c.low);
  auto store = Open(StoreName(), "10MB");
  for (int i = 0; i < 9; ++i) ASSERT_EQ(PutBytes(*store, Key(i), Pattern(kMiB, i)), ZVO_OK) << i;
  GetBytes(*store, Key(0));  // k0, if still there, becomes the most recently used
  ASSERT_EQ(PutBytes(*store, Key(9), Pattern(kMiB, 9)), ZVO_OK);
  std::vector<int> evicted;
  for (int i = 0; i < 10; ++i) {
    if (store->IsExist(Key(i)) == 0) evicted.push_back(i);
  }
  EXPECT_EQ(evicted, c.evicted);
  for (int i = 0; i < 10; ++i) {
    if (store->IsExist(Key(i)) == 1) {
      EXPECT_EQ(GetBytes(*store, Key(i)), Pattern(kMiB, i)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Watermarks,
    ::testing::Values(
        // 10 MiB used > 9 MiB: down to 8 MiB, the two least recently used go (k0 was read).
        WatermarkCase{90, 80, {1, 2}},
        // Every put past 5 MiB brings usage down to 3 MiB: k0-k2 go at k5, k3-k5 at k8.
        WatermarkCase{50, 30, {0, 1, 2, 3, 4, 5}},
        // Never above 100%: nothing goes while everything fits.
        WatermarkCase{100, 100, {}},
        // The low mark equal to the high one: just enough goes to be at the mark again.
        WatermarkCase{90, 90, {1}}));

// ---- no room ---------------------------------------------------------------------------------

class NoRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureStore(StoreName(), 100, 100);  // no watermark eviction: only puts make room
    store_ = Open(StoreName(), "4MB");
    for (int i = 0; i < 4; ++i) ASSERT_EQ(PutBytes(*store_, Key(i), Pattern(kMiB, i)), ZVO_OK);
  }
  std::unique_ptr<ZelvoStore> store_;
};

TEST_F(NoRoom, APutThatFindsNoRoomEvictsTheLeastRecentlyUsed) {
  ASSERT_EQ(GetBytes(*store_, Key(0)), Pattern(kMiB, 0));
  ASSERT_EQ(PutBytes(*store_, "new", Pattern(kMiB, 9)), ZVO_OK);
  EXPECT_EQ(store_->BatchIsExist({Key(0), Key(1), Key(2), Key(3), "new"}),
            (std::vector<int32_t>{1, 0, 1, 1, 1}));
}

TEST_F(NoRoom, LeasedObjectsNeverGoAndEnomemComesOnlyWhenNothingCan) {
  ASSERT_EQ(store_->BatchAddLease({Key(0), Key(1), Key(2)}, 60000),
            std::vector<int32_t>(3, ZVO_OK));
  ASSERT_EQ(PutBytes(*store_, "a", Pattern(kMiB, 10)), ZVO_OK) << "k3 may go";
  EXPECT_EQ(store_->IsExist(Key(3)), 0);
  ASSERT_EQ(store_->BatchAddLease({"a"}, 60000), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(PutBytes(*store_, "b", Pattern(kMiB, 11)), ZVO_ENOMEM) << "everything is leased";
  EXPECT_EQ(store_->BatchIsExist({Key(0), Key(1), Key(2), "a", "b"}),
            (std::vector<int32_t>{1, 1, 1, 1, 0}));
  EXPECT_EQ(store_->BatchAlloc({"c"}, {kMiB}, ZVO_MEDIA_DRAM, 0), std::vector<uint64_t>{0});
  ASSERT_EQ(store_->BatchRemoveLease({Key(1)}), ZVO_OK);
  EXPECT_EQ(PutBytes(*store_, "b", Pattern(kMiB, 11)), ZVO_OK);
  EXPECT_EQ(store_->IsExist(Key(1)), 0);
}

TEST_F(NoRoom, PinnedObjectsAreNotEvicted) {
  auto meta = qor::zvo::engine::MetaRegistry::Get(StoreName().substr(8));
  std::vector<qor::zvo::engine::ReadGrant> pins(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(meta->FindForRead(Key(i), -1, &pins[i]), ZVO_OK);
  EXPECT_EQ(PutBytes(*store_, "b", Pattern(kMiB, 11)), ZVO_ENOMEM) << "every object is being read";
  pins.pop_back();  // k3's transfer ends
  EXPECT_EQ(PutBytes(*store_, "b", Pattern(kMiB, 11)), ZVO_OK);
  EXPECT_EQ(store_->BatchIsExist({Key(0), Key(1), Key(2), Key(3)}),
            (std::vector<int32_t>{1, 1, 1, 0}));
}

TEST_F(NoRoom, AnObjectLargerThanEverySegmentIsEnomemAndEvictsNothing) {
  EXPECT_EQ(PutBytes(*store_, "huge", Pattern(5 * kMiB, 1)), ZVO_ENOMEM);
  EXPECT_EQ(store_->BatchIsExist({Key(0), Key(1), Key(2), Key(3)}), std::vector<int32_t>(4, 1));
}

TEST_F(NoRoom, APutGoesToAnotherServiceBeforeEvictingOnItsOwn) {
  auto other = Open(StoreName(), "4MB");
  uint32_t other_id = 0;
  ASSERT_EQ(other->GetLocalServiceId(other_id), ZVO_OK);
  ASSERT_EQ(PutBytes(*store_, "spill", Pattern(kMiB, 20)), ZVO_OK);
  EXPECT_EQ(store_->GetKeyInfo("spill", 0).loc_list(),
            std::vector<int32_t>{static_cast<int32_t>(other_id)});
  EXPECT_EQ(store_->BatchIsExist({Key(0), Key(1), Key(2), Key(3)}), std::vector<int32_t>(4, 1));
}

// ---- abandoned two-phase allocations -------------------------------------------------------

// Waits (bounded) until `ms` milliseconds have surely passed on the store's clock.
void SleepPast(uint32_t ms) { usleep((ms + 5) * 1000); }

TEST(Reclaim, AnUnfinishedAllocationIsReclaimedAfterItsLeaseAndItsSpaceReused) {
  ConfigureStore(StoreName(), 100, 100);
  auto store = Open(StoreName(), "4MB");
  const std::vector<uint64_t> first = store->BatchAlloc({"lost"}, {3 * kMiB}, ZVO_MEDIA_DRAM, 20);
  ASSERT_NE(first[0], 0u);
  SleepPast(20);
  // The writer never finished: the next allocation that needs the room gets the same space.
  const std::vector<uint64_t> second = store->BatchAlloc({"next"}, {3 * kMiB}, ZVO_MEDIA_DRAM, 0);
  ASSERT_NE(second[0], 0u);
  EXPECT_EQ(qor::zvo::engine::UnpackAddress(second[0]).offset,
            qor::zvo::engine::UnpackAddress(first[0]).offset);
  EXPECT_EQ(store->BatchWriteFinish({"lost", "next"}, {0, 0}),
            (std::vector<int32_t>{ZVO_ENOENT, ZVO_OK}));
  EXPECT_EQ(store->IsExist("lost"), 0);
}

TEST(Reclaim, ALeaseOfZeroTakesTheStoresReclaimPeriod) {
  ConfigureStore(StoreName(), 100, 100, /*alloc_reclaim_ms=*/20);
  auto store = Open(StoreName(), "4MB");
  ASSERT_NE(store->BatchAlloc({"lost"}, {3 * kMiB}, ZVO_MEDIA_DRAM, 0)[0], 0u);
  SleepPast(20);
  EXPECT_EQ(PutBytes(*store, "p", Pattern(2 * kMiB, 1)), ZVO_OK) << "a put reclaims too";
  EXPECT_EQ(store->BatchWriteFinish({"lost"}, {0}), std::vector<int32_t>{ZVO_ENOENT});
}

TEST(Reclaim, ALiveAllocationIsNeverReclaimed) {
  ConfigureStore(StoreName(), 100, 100, /*alloc_reclaim_ms=*/20);
  auto store = Open(StoreName(), "4MB");
  std::vector<uint8_t> data = Pattern(3 * kMiB, 3);
  ASSERT_EQ(store->RegisterBuffer(Address(data.data()), data.size()), ZVO_OK);
  const auto gva = store->BatchAlloc({"slow"}, {3 * kMiB}, ZVO_MEDIA_DRAM, 60000);
  ASSERT_NE(gva[0], 0u);
  SleepPast(20);
  // Past the store's reclaim period but within its own lease: the space stays taken.
  EXPECT_EQ(PutBytes(*store, "p", Pattern(2 * kMiB, 1)), ZVO_ENOMEM);
  EXPECT_EQ(store->BatchAlloc({"other"}, {2 * kMiB}, ZVO_MEDIA_DRAM, 0), std::vector<uint64_t>{0});
  ASSERT_EQ(store->BatchCopy({reinterpret_cast<void*>(gva[0])}, {data.data()}, {3 * kMiB},
                             XMEM_BM_COPY_HOST_TO_STORE),
            ZVO_OK);
  EXPECT_EQ(store->BatchWriteFinish({"slow"}, {0}), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(GetBytes(*store, "slow"), data);
}

}  // namespace
}  // namespace zvo_test
