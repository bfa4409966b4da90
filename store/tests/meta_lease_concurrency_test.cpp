// meta_lease_concurrency_test.cpp: leases taken, renewed, dropped and lapsing while writers
// evict, readers touch leased objects and duties run, all at once: an object under a lease that
// never lapses is never evicted, and once every lease has ended no block stays out of the
// eviction order (none is lost between a lease's expiry and a renewal racing it).
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "meta.h"
#include "test_support.h"

namespace zvo_test {
namespace {

using qor::zvo::engine::Meta;
using qor::zvo::engine::ReadGrant;
using qor::zvo::engine::Segment;
using qor::zvo::engine::ServiceTier;
using qor::zvo::engine::WriteGrant;

constexpr uint64_t kObject = 16 * 1024;
constexpr int kKept = 24;    // leased all along (renewed well within their TTL)
constexpr int kChurn = 64;   // leased briefly, dropped, leased again
constexpr uint64_t kKeptTtlMs = 1500;

int32_t Put(Meta& meta, int32_t service, const std::string& key) {
  WriteGrant grant;
  const int32_t placed = meta.Place(key, kObject, ReplicateConfig(), service, &grant);
  if (placed != ZVO_OK) return placed;
  return meta.Publish(key, std::move(grant));
}

TEST(LeasesUnderLoad, KeptObjectsStayAndEveryBlockComesBackOnceLeasesEnd) {
  auto meta = std::make_shared<Meta>("lease-load-test");
  std::string why;
  int32_t service = -1;
  ASSERT_EQ(meta->Join({ServiceTier{ZVO_MEDIA_DRAM, meta->MakeSegment(2 << 20, &why)}},
                       &service, ""),
            ZVO_OK);
  const std::shared_ptr<Segment> segment = meta->Services().at(0).tiers[ZVO_MEDIA_DRAM];
  std::vector<std::string> kept;
  std::vector<std::string> churn;
  for (int i = 0; i < kKept; ++i) kept.push_back("kept/" + std::to_string(i));
  for (int i = 0; i < kChurn; ++i) churn.push_back("churn/" + std::to_string(i));
  for (const auto& key : kept) ASSERT_EQ(Put(*meta, service, key), ZVO_OK);
  ASSERT_EQ(meta->AddLeases(kept, kKeptTtlMs), std::vector<int32_t>(kKept, ZVO_OK));

  std::atomic<bool> stop{false};
  std::atomic<int> kept_missing{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < 2; ++w) {
    pool.emplace_back([&, w] {
      std::mt19937 random(w);
      for (int n = 0; !stop.load(); ++n) {
        // New objects (the pressure) and the churn set written again once evicted.
        Put(*meta, service, "new/" + std::to_string(w) + "/" + std::to_string(n));
        Put(*meta, service, churn[random() % kChurn]);
      }
    });
  }
  pool.emplace_back([&] {  // renews the kept set, leases and drops the churn set
    std::mt19937 random(7);
    while (!stop.load()) {
      meta->AddLeases(kept, kKeptTtlMs);
      std::vector<std::string> some;
      for (int i = 0; i < 8; ++i) some.push_back(churn[random() % kChurn]);
      meta->AddLeases(some, 1 + random() % 20);
      if (random() % 2) meta->DropLeases({churn[random() % kChurn]});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  pool.emplace_back([&] {  // reads the kept set (its blocks go back to the LRU list) and churn
    std::mt19937 random(9);
    while (!stop.load()) {
      ReadGrant grant;
      if (meta->FindForRead(kept[random() % kKept], service, &grant) != ZVO_OK) ++kept_missing;
      grant = ReadGrant();
      meta->FindForRead(churn[random() % kChurn], service, &grant);
    }
  });
  pool.emplace_back([&] {
    while (!stop.load()) {
      meta->RunDuties();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop.store(true);
  for (auto& thread : pool) thread.join();

  EXPECT_EQ(kept_missing.load(), 0);
  EXPECT_EQ(meta->ContainsEach(kept), std::vector<int32_t>(kKept, 1));
  EXPECT_GT(meta->counters().evicted.load(), 100u) << "the segment was never under pressure";
  EXPECT_EQ(segment->lru_length() + segment->held_length(), meta->index().size());

  // Every lease ends by itself: nothing may stay off the LRU list.
  std::this_thread::sleep_for(std::chrono::milliseconds(kKeptTtlMs + 50));
  meta->RunDuties();
  EXPECT_EQ(segment->held_length(), 0u);
  EXPECT_EQ(meta->leases().size(), 0u);
  EXPECT_EQ(meta->RemoveAll(), ZVO_OK);
  EXPECT_EQ(segment->lru_length(), 0u);
  meta->Leave(service);
}

}  // namespace
}  // namespace zvo_test
