// store_concurrency_test.cpp: many threads of mixed work against one store, then invariants:
// every read returned exactly what was written under its key, the leased sentinels survived
// every removal and a service leaving, and once everything is removed no memory is held.
#include <atomic>
#include <random>
#include <thread>

#include "meta.h"
#include "test_support.h"

namespace zvo_test {
namespace {

constexpr int kServices = 3;
constexpr int kKeys = 64;
constexpr int kSentinels = 8;

// An object's bytes carry their key and version, so a reader can tell a right object from a
// wrong one (another key's, a torn one, freed memory reused) without knowing which version it
// should see.
std::vector<uint8_t> Payload(uint32_t key, uint32_t version, size_t size) {
  std::vector<uint8_t> bytes = Pattern(std::max<size_t>(size, 8), key * 7919u + version);
  std::memcpy(bytes.data(), &key, 4);
  std::memcpy(bytes.data() + 4, &version, 4);
  return bytes;
}

bool Valid(uint32_t key, const uint8_t* data, size_t size) {
  if (size < 8) return false;
  uint32_t stored_key = 0;
  uint32_t version = 0;
  std::memcpy(&stored_key, data, 4);
  std::memcpy(&version, data + 4, 4);
  if (stored_key != key) return false;
  const std::vector<uint8_t> expected = Payload(key, version, size);
  return std::memcmp(expected.data(), data, size) == 0;
}

std::string KeyName(uint32_t key) { return "key-" + std::to_string(key); }

// True when `code` is one of `codes`; otherwise the test fails, naming the code.
bool OneOf(int32_t code, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes) {
    if (code == c) return true;
  }
  ADD_FAILURE() << "unexpected code " << code;
  return false;
}
std::string SentinelName(int i) { return "sentinel-" + std::to_string(i); }

class MixedLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kServices; ++i) handles_.push_back(Open(StoreName(), "64MB"));
    for (auto& handle : handles_) {
      uint32_t id = 0;
      ASSERT_EQ(handle->GetLocalServiceId(id), ZVO_OK);
      ids_.push_back(static_cast<int32_t>(id));
    }
    ReplicateConfig everywhere;
    everywhere.replicaNum = kServices;
    for (int i = 0; i < kSentinels; ++i) {
      ASSERT_EQ(PutBytes(*handles_[0], SentinelName(i), Payload(1000 + i, 0, 3000), everywhere),
                ZVO_OK);
    }
    std::vector<std::string> sentinels;
    for (int i = 0; i < kSentinels; ++i) sentinels.push_back(SentinelName(i));
    ASSERT_EQ(handles_[0]->BatchAddLease(sentinels, 600000),
              std::vector<int32_t>(kSentinels, ZVO_OK));
  }

  std::vector<std::unique_ptr<ZelvoStore>> handles_;
  std::vector<int32_t> ids_;
  std::atomic<int> bad_reads_{0};
  std::atomic<int> unexpected_codes_{0};
  std::atomic<long> good_reads_{0};
};

TEST_F(MixedLoad, ReadsAreExactAndNothingIsLostOrLeaked) {
  const int threads = 6;
  const int ops_per_thread = 2500;
  std::atomic<bool> closer_done{false};
  std::atomic<long> total_ops{0};
  auto worker = [&](int seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> buffer(70000);
    std::vector<uint8_t> staging(70000);
    for (auto& handle : handles_) {
      handle->RegisterBuffer(Address(buffer.data()), buffer.size());
      handle->RegisterBuffer(Address(staging.data()), staging.size());
    }
    uint32_t version = static_cast<uint32_t>(seed) << 20;
    for (int op = 0; op < ops_per_thread || !closer_done.load(); ++op) {
      total_ops.fetch_add(1);
      const size_t which = random() % kServices;
      ZelvoStore& store = *handles_[which];
      // Registrations end with Close: the handle that leaves and joins again forgets them.
      const int32_t lost_registration = which == kServices - 1 ? ZVO_EFAULT : ZVO_ESHUTDOWN;
      const uint32_t key = random() % kKeys;
      const std::string name = KeyName(key);
      const size_t size = 8 + random() % 65000;
      switch (random() % 12) {
        case 0:
        case 1: {  // byte put, sometimes replicated or placed
          ReplicateConfig policy;
          if (random() % 3 == 0) policy.replicaNum = 2;
          if (random() % 3 == 0) {
            policy.replicaNum = 1;
            policy.preferredLocalServiceIDs = {ids_[random() % kServices]};
          }
          const int32_t code = PutBytes(store, name, Payload(key, ++version, size), policy);
          if (!OneOf(code, {ZVO_OK, ZVO_EEXIST, ZVO_ESHUTDOWN, ZVO_ENODEV})) ++unexpected_codes_;
          break;
        }
        case 2:
        case 3: {  // byte get
          zvo_buffer got = store.Get(name);
          if (got.addr != nullptr) {
            if (Valid(key, static_cast<uint8_t*>(got.addr), got.len)) {
              ++good_reads_;
            } else {
              ++bad_reads_;
            }
            delete[] static_cast<uint8_t*>(got.addr);
          }
          break;
        }
        case 4: {  // direct get into registered memory
          const int32_t code =
              store.GetInto(name, Address(buffer.data()), buffer.size(), XMEM_BM_COPY_STORE_TO_HOST);
          if (code == lost_registration) break;
          if (code == ZVO_OK) {
            KeyInfo info = store.GetKeyInfo(name, 0);
            // The object may have been replaced meanwhile; its header still names the key.
            uint32_t stored_key = 0;
            std::memcpy(&stored_key, buffer.data(), 4);
            if (stored_key != key) ++bad_reads_;
            (void)info;
          } else if (!OneOf(code, {ZVO_ENOENT, ZVO_ESHUTDOWN})) {
            ++unexpected_codes_;
          }
          break;
        }
        case 5: {  // layered direct put
          std::vector<uint8_t> bytes = Payload(key, ++version, size);
          std::memcpy(staging.data(), bytes.data(), size);
          const size_t half = size / 2;
          const int32_t code = store.PutFromLayers(
              name, {staging.data(), staging.data() + half}, {half, size - half},
              XMEM_BM_COPY_HOST_TO_STORE, ReplicateConfig());
          if (!OneOf(code, {ZVO_OK, ZVO_EEXIST, ZVO_ESHUTDOWN, lost_registration})) {
            ++unexpected_codes_;
          }
          break;
        }
        case 6: {  // two-phase write
          const auto gva = store.BatchAlloc({name}, {size}, ZVO_MEDIA_DRAM, 0);
          if (gva[0] == 0) break;
          std::vector<uint8_t> bytes = Payload(key, ++version, size);
          std::memcpy(staging.data(), bytes.data(), size);
          const int32_t copied = store.BatchCopy({reinterpret_cast<void*>(gva[0])},
                                                 {staging.data()}, {size},
                                                 XMEM_BM_COPY_HOST_TO_STORE);
          const auto finished = store.BatchWriteFinish({name}, {copied});
          if (!OneOf(copied, {ZVO_OK, ZVO_ESHUTDOWN, lost_registration}) ||
              !OneOf(finished[0], {ZVO_OK, ZVO_EEXIST, ZVO_ENOENT, ZVO_ESHUTDOWN})) {
            ++unexpected_codes_;
          }
          break;
        }
        case 7:
        case 8: {  // remove
          const int32_t code = store.Remove(name);
          if (!OneOf(code, {ZVO_OK, ZVO_ENOENT, ZVO_EBUSY, ZVO_ESHUTDOWN})) ++unexpected_codes_;
          break;
        }
        case 9: {  // leases, short
          store.BatchAddLease({name, KeyName((key + 1) % kKeys)}, 1 + random() % 3);
          if (random() % 2) store.BatchRemoveLease({name});
          break;
        }
        case 10: {  // remove everything that may go; sentinels must stay
          const int32_t code = store.RemoveAll();
          if (!OneOf(code, {ZVO_EBUSY, ZVO_ESHUTDOWN})) ++unexpected_codes_;
          break;
        }
        case 11: {  // existence and placement queries
          store.BatchIsExist({name, SentinelName(key % kSentinels)});
          store.BatchGetKeyInfo({name}, 0);
          break;
        }
      }
    }
  };
  // One thread takes a service away and brings it back, twice, while the others work (the
  // workers go on until it is done).
  auto closer = [&] {
    auto wait_for_ops = [&](long count) {
      while (total_ops.load() < count) std::this_thread::yield();
    };
    for (int round = 0; round < 2; ++round) {
      wait_for_ops(3000 * (round + 1));
      EXPECT_EQ(handles_[2]->Close(), ZVO_OK);
      wait_for_ops(total_ops.load() + 500);
      EXPECT_EQ(handles_[2]->Init(0, true), ZVO_OK);
    }
    closer_done = true;
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t + 1);
  pool.emplace_back(closer);
  for (auto& thread : pool) thread.join();
  ASSERT_TRUE(closer_done.load());

  EXPECT_EQ(bad_reads_.load(), 0);
  EXPECT_EQ(unexpected_codes_.load(), 0);
  EXPECT_GT(good_reads_.load(), 0);
  // The sentinels were leased and replicated on every service: no removal took them, and the
  // service that left took only one replica each.
  for (int i = 0; i < kSentinels; ++i) {
    const std::vector<uint8_t> got = GetBytes(*handles_[0], SentinelName(i));
    EXPECT_TRUE(Valid(1000 + i, got.data(), got.size())) << SentinelName(i);
  }
  // With every lease dropped and every transfer over, everything can go, and every byte of
  // every segment comes back.
  std::vector<std::string> sentinels;
  for (int i = 0; i < kSentinels; ++i) sentinels.push_back(SentinelName(i));
  ASSERT_EQ(handles_[0]->BatchRemoveLease(sentinels), ZVO_OK);
  std::vector<std::string> keys;
  for (int k = 0; k < kKeys; ++k) keys.push_back(KeyName(k));
  handles_[0]->BatchRemoveLease(keys);  // the short leases of case 9, if any are left
  auto meta = qor::zvo::engine::MetaRegistry::Get(StoreName().substr(8));
  int32_t removed = ZVO_EBUSY;
  for (int i = 0; i < 100 && removed != ZVO_OK; ++i) removed = handles_[0]->RemoveAll();
  EXPECT_EQ(removed, ZVO_OK);
  EXPECT_EQ(meta->index().size(), 0u);
  EXPECT_EQ(meta->pending().size(), 0u);
  for (const auto& service : meta->Services()) {
    const auto& dram = service.tiers[ZVO_MEDIA_DRAM];
    EXPECT_EQ(dram->used_bytes(), 0u) << "service " << service.id;
    EXPECT_EQ(dram->block_count(), 0u) << "service " << service.id;
  }
}

// A store kept full: writers evict all the time, leases come and go, and two-phase writers
// stall past their allocations' leases so that reclaim races their copies. Every read returns
// its own key's bytes, and at the end the segments' eviction lists hold exactly the objects
// left: none once everything is removed.
TEST(Pressure, EvictionWithLeasesAndReclaimRacingTwoPhaseWriters) {
  constexpr int kPressureKeys = 256;
  auto store = Open(StoreName(), "2MB");
  auto meta = qor::zvo::engine::MetaRegistry::Get(StoreName().substr(8));
  std::atomic<int> bad_reads{0};
  std::atomic<int> unexpected{0};
  std::atomic<long> good_reads{0};
  auto expect_one_of = [&](int32_t code, std::initializer_list<int32_t> codes) {
    if (!OneOf(code, codes)) ++unexpected;
  };
  auto worker = [&](int seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> buffer(70000);
    std::vector<uint8_t> staging(70000);
    store->RegisterBuffer(Address(buffer.data()), buffer.size());
    store->RegisterBuffer(Address(staging.data()), staging.size());
    uint32_t version = static_cast<uint32_t>(seed) << 20;
    for (int op = 0; op < 3000; ++op) {
      const uint32_t key = random() % kPressureKeys;
      const std::string name = KeyName(key);
      const size_t size = 8 + random() % 65000;
      switch (random() % 8) {
        case 0:
        case 1:
          expect_one_of(PutBytes(*store, name, Payload(key, ++version, size)),
                        {ZVO_OK, ZVO_EEXIST, ZVO_ENOMEM});
          break;
        case 2: {
          zvo_buffer got = store->Get(name);
          if (got.addr == nullptr) break;
          if (Valid(key, static_cast<uint8_t*>(got.addr), got.len)) {
            ++good_reads;
          } else {
            ++bad_reads;
          }
          delete[] static_cast<uint8_t*>(got.addr);
          break;
        }
        case 3: {
          const KeyInfo info = store->GetKeyInfo(name, 0);
          // Exactly the size asked about: GetInto takes any object that fits its buffer, so a
          // smaller one put meanwhile would leave bytes of an earlier read after its own.
          const int32_t code = store->GetIntoLayers(name, {buffer.data()}, {info.size()},
                                                    XMEM_BM_COPY_STORE_TO_HOST);
          if (code == ZVO_OK && info.size() > 0) {
            // Replaced meanwhile by an object of another size, the read answers -EINVAL.
            if (Valid(key, buffer.data(), info.size())) ++good_reads; else ++bad_reads;
          } else {
            expect_one_of(code, {ZVO_OK, ZVO_ENOENT, ZVO_EINVAL, ZVO_EFAULT});
          }
          break;
        }
        case 4: {  // a two-phase writer that sometimes stalls past its lease
          const uint64_t lease = 1 + random() % 2;
          const auto gva = store->BatchAlloc({name}, {size}, ZVO_MEDIA_DRAM, lease);
          if (gva[0] == 0) break;
          std::vector<uint8_t> bytes = Payload(key, ++version, size);
          std::memcpy(staging.data(), bytes.data(), size);
          if (random() % 2) std::this_thread::sleep_for(std::chrono::milliseconds(lease + 1));
          const int32_t copied = store->BatchCopy({reinterpret_cast<void*>(gva[0])},
                                                  {staging.data()}, {size},
                                                  XMEM_BM_COPY_HOST_TO_STORE);
          expect_one_of(copied, {ZVO_OK, ZVO_EFAULT});
          const int32_t finished = store->BatchWriteFinish({name}, {copied})[0];
          expect_one_of(finished, {ZVO_OK, ZVO_ENOENT, ZVO_EEXIST});
          break;
        }
        case 5:
          store->BatchAddLease({name}, random() % 2 ? 1 + random() % 5 : 60000);
          break;
        case 6:
          store->BatchRemoveLease({name, KeyName((key + 1) % kPressureKeys)});
          break;
        case 7:
          expect_one_of(store->Remove(name), {ZVO_OK, ZVO_ENOENT, ZVO_EBUSY});
          break;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) pool.emplace_back(worker, 31 + t);
  for (auto& thread : pool) thread.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(good_reads.load(), 0);
  EXPECT_GT(meta->counters().evicted.load(), 0u) << "the store was never under pressure";

  const auto segment = meta->Services().at(0).tiers[ZVO_MEDIA_DRAM];
  EXPECT_EQ(segment->lru_length() + segment->held_length(), meta->index().size());
  std::vector<std::string> keys;
  for (int k = 0; k < kPressureKeys; ++k) keys.push_back(KeyName(k));
  store->BatchRemoveLease(keys);
  EXPECT_EQ(store->RemoveAll(), ZVO_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  meta->RunDuties();  // reclaims the allocations of the last stalled writers
  EXPECT_EQ(meta->index().size(), 0u);
  EXPECT_EQ(meta->pending().size(), 0u);
  EXPECT_EQ(segment->lru_length(), 0u);
  EXPECT_EQ(segment->held_length(), 0u);
  EXPECT_EQ(segment->used_bytes(), 0u);
}

// Readers of one hot key while writers remove and rewrite it: a reader sees a whole object or
// none, never a mixture and never freed memory.
TEST(HotKey, ReadersNeverSeeATornOrFreedObject) {
  auto store = Open(StoreName(), "128MB");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < 2; ++w) {
    pool.emplace_back([&, w] {
      uint32_t version = static_cast<uint32_t>(w) << 24;
      while (!stop.load()) {
        store->Remove("hot");
        PutBytes(*store, "hot", Payload(7, ++version, 256 << 10));
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing, not a check
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    pool.emplace_back([&] {
      while (!stop.load()) {
        zvo_buffer got = store->Get("hot");
        if (got.addr == nullptr) continue;
        if (!Valid(7, static_cast<uint8_t*>(got.addr), got.len)) ++bad;
        ++reads;
        delete[] static_cast<uint8_t*>(got.addr);
      }
    });
  }
  while (reads.load() < 300) std::this_thread::yield();
  stop = true;
  for (auto& thread : pool) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

// Placement ranks the services by the room they have while other threads fill and empty
// them: every put lands whole on a service that had room, and the ranking never reads outside
// its own list however fast the room changes.
TEST(Placement, RanksServicesWhileTheyFillAndEmpty) {
  constexpr int kPlacementServices = 8;
  const std::string url = StoreName();
  std::vector<std::unique_ptr<ZelvoStore>> handles;
  for (int i = 0; i < kPlacementServices; ++i) handles.push_back(Open(url, "4MB"));
  std::atomic<int> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      for (int op = 0; op < 4000; ++op) {
        const uint32_t key = static_cast<uint32_t>(t * 1000 + op % 40);
        ZelvoStore& store = *handles[random() % kPlacementServices];
        const std::vector<uint8_t> bytes =
            Payload(key, static_cast<uint32_t>(op), 8 + random() % 60000);
        ReplicateConfig policy;
        policy.replicaNum = 1 + random() % 3;
        const int32_t code = PutBytes(store, KeyName(key), bytes, policy);
        if (code != ZVO_OK && code != ZVO_EEXIST && code != ZVO_ENOMEM) ++bad;
        if (code == ZVO_OK) {
          // Other threads' puts may evict it at once; what is read must be this object.
          const std::vector<uint8_t> got = GetBytes(store, KeyName(key));
          if (!got.empty() && got != bytes) ++bad;
        }
        if (op % 2) store.Remove(KeyName(key));
      }
    });
  }
  for (auto& thread : pool) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

// The interleaving behind the test below, played in order on one thread: a put places its
// replicas, a service holding one of them leaves, then the put publishes.
TEST(ServiceLeaving, APublishAfterAServiceLeftKeepsOnlyTheSurvivingReplicas) {
  using namespace qor::zvo::engine;
  auto meta = MetaRegistry::Get(StoreName().substr(8));
  auto join = [&] {
    std::string why;
    ServiceTier tier{ZVO_MEDIA_DRAM, SegmentMemory::Map(1 << 20, &why)};
    int32_t id = -1;
    EXPECT_EQ(meta->Join({tier}, &id, ""), ZVO_OK);
    return id;
  };
  const int32_t stays = join();
  const int32_t leaves = join();
  ReplicateConfig two;
  two.replicaNum = 2;
  WriteGrant grant;
  ASSERT_EQ(meta->Place("k", 100, two, stays, &grant), ZVO_OK);
  meta->Leave(leaves);
  ASSERT_EQ(meta->Publish("k", std::move(grant)), ZVO_OK);
  const std::vector<ObjectRecord> records = meta->Describe({"k"});
  ASSERT_EQ(records[0].replicas.size(), 1u);
  EXPECT_EQ(records[0].replicas[0].service_id, stays);
  // A put whose every replica lost its service is told so, and stores nothing.
  ReplicateConfig there;
  there.preferredLocalServiceIDs = {stays};
  WriteGrant lost;
  ASSERT_EQ(meta->Place("k2", 100, there, stays, &lost), ZVO_OK);
  meta->Leave(stays);
  EXPECT_EQ(meta->Publish("k2", std::move(lost)), ZVO_ENODEV);
  EXPECT_EQ(meta->ContainsEach({"k", "k2"}), (std::vector<int32_t>{0, 0}));
}

// Puts of keys nobody else writes, replicated onto a service that leaves and joins again
// meanwhile: a put whose object was thinned by the leaving service's sweep still stored it, and
// no put may be told its fresh key exists.
TEST(ServiceLeaving, APutOfAFreshKeyIsNeverToldItExists) {
  auto keeper = Open(StoreName(), "256MB");
  auto leaver = Open(StoreName(), "256MB");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> puts{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 2; ++t) {
    pool.emplace_back([&, t] {
      ReplicateConfig two;
      two.replicaNum = 2;
      const std::vector<uint8_t> bytes = Pattern(64, t);
      for (long i = 0; !stop.load(); ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        const int32_t code = PutBytes(*keeper, key, bytes, two);
        // While the other service is away there is no room for two replicas.
        if (code != ZVO_OK && code != ZVO_ENODEV) ++wrong;
        if (code == ZVO_OK && GetBytes(*keeper, key) != bytes) ++wrong;
        keeper->Remove(key);
        ++puts;
      }
    });
  }
  for (int round = 0; round < 3000 && wrong.load() == 0; ++round) {
    if (leaver->Close() != ZVO_OK || leaver->Init(0, true) != ZVO_OK) {
      ADD_FAILURE() << "the leaving service could not close and join again";
      break;
    }
    const long target = puts.load() + 20;
    while (puts.load() < target) std::this_thread::yield();
  }
  stop = true;
  for (auto& thread : pool) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zvo_test
