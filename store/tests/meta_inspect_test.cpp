// meta_inspect_test.cpp: the meta's introspection for operators (meta_inspect.cpp): the store's
// figures per service and tier, key listings, one key's view, eviction on demand; and the same
// calls made while clients put, read and remove (run under ThreadSanitizer too).
#include <atomic>
#include <thread>

#include "meta.h"
#include "test_support.h"

namespace zvo_test {
namespace {

using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRegistry;

std::shared_ptr<Meta> MetaOf(const std::string& url) { return MetaRegistry::Get(url.substr(8)); }

TEST(MetaInspect, FiguresPerServiceAndTierAddUp) {
  const std::string url = StoreName();
  auto first = Open(url, "4MB");
  auto second = Open(url, "2MB", "1MB");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PutBytes(*first, "a/" + std::to_string(i), Pattern(1000, i)), ZVO_OK);
  qor::zvo::ReplicateConfig both;
  both.replicaNum = 2;
  ASSERT_EQ(second->Put("b/0", BufferOf(Pattern(5000, 9)), both), ZVO_OK);

  const Meta::StoreView view = MetaOf(url)->Inspect();
  EXPECT_EQ(view.objects, 4u);
  EXPECT_EQ(view.bytes, 3 * 1000u + 5000u);  // one replica each
  EXPECT_EQ(view.leased, 0u);
  ASSERT_EQ(view.services.size(), 2u);
  EXPECT_LT(view.services[0].id, view.services[1].id);
  uint64_t replicas = 0, replica_bytes = 0, capacity = 0;
  for (const auto& service : view.services) {
    for (const auto& tier : service.tiers) {
      replicas += tier.objects;
      replica_bytes += tier.bytes;
      capacity += tier.capacity;
      EXPECT_GE(tier.used, tier.bytes);
      EXPECT_FALSE(tier.stamped) << "in-process memory";
    }
  }
  EXPECT_EQ(replicas, 5u) << "b/0 has a replica on each service";
  EXPECT_EQ(replica_bytes, 3 * 1000u + 2 * 5000u);
  EXPECT_EQ(capacity, (4u + 2u + 1u) << 20);
  EXPECT_EQ(view.services[1].tiers.size(), 2u) << "DRAM and the device tier";
}

TEST(MetaInspect, WhereAServiceRunsIsShownAsRecordedAtItsJoin) {
  const std::string url = StoreName();
  auto first = Open(url, "1MB");
  auto second = Open(url, "1MB");
  const std::shared_ptr<Meta> meta = MetaOf(url);
  const Meta::StoreView before = meta->Inspect();
  ASSERT_EQ(before.services.size(), 2u);
  for (const auto& service : before.services) {
    EXPECT_EQ(service.address, "") << "in-process services have no address";
    EXPECT_EQ(service.pid, 0);
  }
  const int32_t id = before.services[1].id;
  meta->RecordServiceOrigin(id, "ipv4:10.0.0.2:51234", 4242);
  meta->RecordServiceOrigin(id + 1000, "ipv4:10.0.0.9:1", 1);  // no such service: nothing
  // The record survives another service's join and leave (the list is rebuilt for both).
  auto third = Open(url, "1MB");
  first.reset();
  const Meta::StoreView after = meta->Inspect();
  ASSERT_EQ(after.services.size(), 2u);
  for (const auto& service : after.services) {
    const bool recorded = service.id == id;
    EXPECT_EQ(service.address, recorded ? "ipv4:10.0.0.2:51234" : "") << service.id;
    EXPECT_EQ(service.pid, recorded ? 4242 : 0) << service.id;
  }
}

TEST(MetaInspect, ListKeysByPrefixSortedAndLimited) {
  const std::string url = StoreName();
  auto store = Open(url);
  for (const char* key : {"p/3", "p/1", "q/1", "p/2", "p"}) {
    ASSERT_EQ(PutBytes(*store, key, Pattern(10, 1)), ZVO_OK);
  }
  auto meta = MetaOf(url);
  size_t matched = 0;
  EXPECT_EQ(meta->ListKeys("p/", 100, &matched), (std::vector<std::string>{"p/1", "p/2", "p/3"}));
  EXPECT_EQ(matched, 3u);
  EXPECT_EQ(meta->ListKeys("p", 2, &matched), (std::vector<std::string>{"p", "p/1"}));
  EXPECT_EQ(matched, 4u);
  EXPECT_EQ(meta->ListKeys("", 100, &matched).size(), 5u);
  EXPECT_TRUE(meta->ListKeys("zzz", 100, &matched).empty());
  EXPECT_EQ(matched, 0u);
  EXPECT_EQ(meta->ListKeys("p/", 0, nullptr).size(), 0u);
}

TEST(MetaInspect, KeyViewMatchesKeyInfoAndShowsTheLease) {
  const std::string url = StoreName();
  auto store = Open(url);
  ASSERT_EQ(PutBytes(*store, "k", Pattern(3000, 2)), ZVO_OK);
  auto meta = MetaOf(url);
  Meta::KeyView view;
  ASSERT_TRUE(meta->InspectKey("k", &view));
  const qor::zvo::KeyInfo info = store->GetKeyInfo("k", 0);
  EXPECT_EQ(view.size, info.size());
  ASSERT_EQ(view.replicas.size(), info.loc_list().size());
  EXPECT_EQ(view.replicas[0].service_id, info.loc_list()[0]);
  EXPECT_EQ(static_cast<int32_t>(view.replicas[0].medium), info.type_list()[0]);
  EXPECT_EQ(view.replicas[0].address, info.gva_list()[0]);
  EXPECT_EQ(view.lease_left_ms, 0u);
  ASSERT_EQ(store->BatchAddLease({"k"}, 60000), std::vector<int32_t>{ZVO_OK});
  ASSERT_TRUE(meta->InspectKey("k", &view));
  EXPECT_GT(view.lease_left_ms, 50000u);
  EXPECT_LE(view.lease_left_ms, 60000u);
  EXPECT_FALSE(meta->InspectKey("absent", &view));
}

TEST(MetaInspect, EvictDownToSparesLeasedObjectsAndStopsAtThePercentage) {
  const std::string url = StoreName();
  auto store = Open(url, "1MB");
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(PutBytes(*store, "k" + std::to_string(i), Pattern(100 << 10, i)), ZVO_OK);
  }
  ASSERT_EQ(store->BatchAddLease({"k0"}, 60000), std::vector<int32_t>{ZVO_OK});
  auto meta = MetaOf(url);
  const uint64_t capacity = meta->Inspect().services[0].tiers[0].capacity;
  EXPECT_EQ(meta->EvictDownTo(100), 0u) << "nothing is above 100%";
  const size_t evicted = meta->EvictDownTo(40);
  const Meta::StoreView view = meta->Inspect();
  const uint64_t target = capacity * 40 / 100;
  EXPECT_LE(view.services[0].tiers[0].used, target);
  EXPECT_GT(view.services[0].tiers[0].used + (100 << 10), target) << "no more went than needed";
  EXPECT_EQ(view.objects, 8u - evicted);
  ASSERT_GE(evicted, 1u);
  for (size_t i = 1; i < 8; ++i) {  // least recently used first; k0 is leased
    EXPECT_EQ(store->IsExist("k" + std::to_string(i)), i <= evicted ? 0 : 1) << i;
  }
  EXPECT_EQ(meta->EvictDownTo(0), 7u - evicted);
  EXPECT_EQ(meta->ListKeys("", 10, nullptr), std::vector<std::string>{"k0"}) << "leased";
  EXPECT_EQ(GetBytes(*store, "k0"), Pattern(100 << 10, 0));
}

TEST(MetaInspectConcurrency, CallsRunWhileClientsPutReadAndRemove) {
  const std::string url = StoreName();
  auto meta = MetaOf(url);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      auto store = Open(url, "2MB");
      for (int i = 0; !stop.load(); ++i) {
        const std::string key = "c" + std::to_string(c) + "/" + std::to_string(i % 64);
        const int32_t put = PutBytes(*store, key, Pattern(16 << 10, i));
        EXPECT_TRUE(put == ZVO_OK || put == ZVO_EEXIST || put == ZVO_ENOMEM) << put;
        GetBytes(*store, key);
        if (i % 3 == 0) store->Remove(key);
      }
      store->Close();
    });
  }
  uint64_t rounds = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < deadline) {
    const Meta::StoreView view = meta->Inspect();
    uint64_t replicas = 0;
    for (const auto& service : view.services) {
      for (const auto& tier : service.tiers) {
        replicas += tier.objects;
        EXPECT_LE(tier.used, tier.capacity);
      }
    }
    EXPECT_LE(replicas, view.objects) << "one replica each, counted in the same walk";
    size_t matched = 0;
    const auto keys = meta->ListKeys("c", 10, &matched);
    EXPECT_LE(keys.size(), 10u);
    Meta::KeyView key;
    if (!keys.empty() && meta->InspectKey(keys[0], &key)) EXPECT_EQ(key.size, 16u << 10);
    if (++rounds % 8 == 0) meta->EvictDownTo(50);
  }
  stop.store(true);
  for (auto& client : clients) client.join();
  EXPECT_GT(rounds, 0u);
}

}  // namespace
}  // namespace zvo_test
