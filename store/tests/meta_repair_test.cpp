// meta_repair_test.cpp: the meta's repair decisions. When a service leaves, an object that keeps
// at least one replica and has fewer than it was put with gets one copy ordered at a time, to a
// service without a replica of it, into room the meta allocated in that service's segment; the
// copier's report adds the replica only while the object is still the same one, and anything
// else frees the room. These tests play the copier: they copy the bytes themselves.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/rpc_common.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::HostIdentity;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::RpcCaller;
using qor::zvo::engine::SegmentMemory;
using qor::zvo::engine::TokenText;
using qor::zvo::engine::Hold;
using qor::zvo::engine::Location;
using qor::zvo::engine::Meta;
using qor::zvo::engine::ObjectRecord;
using qor::zvo::engine::ReadGrant;
using qor::zvo::engine::RepairFigures;
using qor::zvo::engine::RepairOrder;
using qor::zvo::engine::Segment;
using qor::zvo::engine::ServiceTier;
using qor::zvo::engine::WriteGrant;

constexpr uint64_t kSegmentBytes = 4 << 20;
constexpr uint64_t kObjectBytes = 64 << 10;

// A meta with `services` services of one DRAM segment each, repair on.
class RepairStore {
 public:
  explicit RepairStore(int services) : meta_(std::make_shared<Meta>("repair-test")) {
    meta_->EnableRepair([this] { ++wakes_; });
    for (int i = 0; i < services; ++i) {
      std::string why;
      auto memory = meta_->MakeSegment(kSegmentBytes, &why);
      EXPECT_TRUE(memory) << why;
      int32_t id = -1;
      EXPECT_EQ(meta_->Join({ServiceTier{ZVO_MEDIA_DRAM, memory}}, &id, ""), ZVO_OK);
      ids_.push_back(id);
    }
  }
  ~RepairStore() {
    for (int32_t id : ids_) meta_->Leave(id);
  }

  Meta& meta() { return *meta_; }
  const std::vector<int32_t>& ids() const { return ids_; }
  int wakes() const { return wakes_; }

  // Puts `key` with `replicas` replicas (on the services `preferred` names, if any) holding a
  // pattern made from `seed`.
  int32_t Put(const std::string& key, uint16_t replicas, uint32_t seed,
              std::vector<int32_t> preferred = {}) {
    ReplicateConfig config;
    config.replicaNum = replicas;
    config.preferredLocalServiceIDs = std::move(preferred);
    WriteGrant grant;
    const int32_t placed = meta_->Place(key, kObjectBytes, config, -1, &grant);
    if (placed != ZVO_OK) return placed;
    const std::vector<uint8_t> bytes = Pattern(kObjectBytes, seed);
    for (const Location& replica : grant.replicas) {
      std::shared_ptr<void> keep;
      uint8_t* to = meta_->Translate(replica.address, kObjectBytes, &keep);
      EXPECT_NE(to, nullptr);
      if (to != nullptr) std::memcpy(to, bytes.data(), bytes.size());
    }
    return meta_->Publish(key, std::move(grant));
  }

  // The services holding a replica of `key`, in replica order.
  std::vector<int32_t> Holders(const std::string& key) {
    std::vector<int32_t> holders;
    const std::vector<ObjectRecord> records = meta_->Describe({key});
    for (const Location& replica : records[0].replicas) {
      holders.push_back(replica.service_id);
    }
    return holders;
  }

  // Leaves service `id` (as a lost client does) and forgets it.
  void Lose(int32_t id) {
    meta_->Leave(id);
    ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
  }

  // Every order handed out now, with the service it went to.
  std::vector<std::pair<int32_t, RepairOrder>> TakeAll() {
    std::vector<std::pair<int32_t, RepairOrder>> all;
    for (int32_t id : ids_) {
      for (RepairOrder& order : meta_->TakeRepairOrders(id)) all.emplace_back(id, order);
    }
    return all;
  }

  // Plays the copier of `order`: pins the target for writing and copies the source into it.
  void Copy(const RepairOrder& order) {
    Hold hold;
    ASSERT_EQ(meta_->PinRange(order.target, order.size, true, &hold), ZVO_OK);
    std::shared_ptr<void> keep_from;
    std::shared_ptr<void> keep_to;
    const uint8_t* from = meta_->Translate(order.source.address, order.size, &keep_from);
    uint8_t* to = meta_->Translate(order.target, order.size, &keep_to);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    std::memcpy(to, from, order.size);
  }

  // The bytes of the replica of `key` on service `id`.
  std::vector<uint8_t> BytesOn(const std::string& key, int32_t id) {
    const std::vector<ObjectRecord> records = meta_->Describe({key});
    for (const Location& replica : records[0].replicas) {
      if (replica.service_id != id) continue;
      std::shared_ptr<void> keep;
      const uint8_t* at = meta_->Translate(replica.address, kObjectBytes, &keep);
      if (at == nullptr) return {};
      return std::vector<uint8_t>(at, at + kObjectBytes);
    }
    return {};
  }

  uint64_t UsedOn(int32_t id) {
    for (const auto& service : meta_->Services()) {
      if (service.id == id) return service.tiers[ZVO_MEDIA_DRAM]->used_bytes();
    }
    return 0;
  }

 private:
  std::shared_ptr<Meta> meta_;
  std::vector<int32_t> ids_;
  int wakes_ = 0;
};

bool Contains(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(MetaRepair, OneLostReplicaGetsOneOrderToADistinctServiceAndIsAddedBack) {
  struct Case {
    uint16_t replicas;
    int services;
  } cases[] = {{2, 3}, {3, 4}, {3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE("replicas " + std::to_string(c.replicas) + ", services " +
                 std::to_string(c.services));
    RepairStore store(c.services);
    ASSERT_EQ(store.Put("k", c.replicas, 7), ZVO_OK);
    const std::vector<int32_t> before = store.Holders("k");
    ASSERT_EQ(before.size(), c.replicas);
    const int wakes = store.wakes();
    const int32_t lost = before[0];
    store.Lose(lost);
    const std::vector<int32_t> survivors = store.Holders("k");
    ASSERT_EQ(survivors.size(), c.replicas - 1u);

    const auto orders = store.TakeAll();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_GT(store.wakes(), wakes);
    const auto& [copier, order] = orders[0];
    EXPECT_NE(copier, lost);
    EXPECT_FALSE(Contains(survivors, copier)) << "the target already holds a replica";
    EXPECT_TRUE(Contains(survivors, order.source.service_id));
    EXPECT_EQ(order.key, "k");
    EXPECT_EQ(order.size, kObjectBytes);
    // Each order is handed out once.
    EXPECT_TRUE(store.TakeAll().empty());
    RepairFigures figures = store.meta().repair_figures();
    EXPECT_EQ(figures.in_flight_objects, 1u);
    EXPECT_EQ(figures.in_flight_bytes, kObjectBytes);

    store.Copy(order);
    ASSERT_EQ(store.meta().CompleteRepair(order.id, copier, ZVO_OK), ZVO_OK);
    const std::vector<int32_t> after = store.Holders("k");
    EXPECT_EQ(after.size(), c.replicas);
    EXPECT_EQ(std::set<int32_t>(after.begin(), after.end()).size(), after.size());
    EXPECT_TRUE(Contains(after, copier));
    EXPECT_EQ(store.BytesOn("k", copier), Pattern(kObjectBytes, 7));
    figures = store.meta().repair_figures();
    EXPECT_EQ(figures.done, 1u);
    EXPECT_EQ(figures.waiting_objects + figures.in_flight_objects, 0u);
    // Whole again: a second report of the same order is not this copier's any more.
    EXPECT_EQ(store.meta().CompleteRepair(order.id, copier, ZVO_OK), ZVO_ENOENT);
  }
}

// Two of three replicas lost one after the other: the order made after the first loss may copy
// from the second, which goes before the copy is done; it is made again from the one left.
TEST(MetaRepair, TwoLostReplicasAreCopiedOneAfterTheOther) {
  RepairStore store(5);
  ASSERT_EQ(store.Put("k", 3, 3), ZVO_OK);
  const std::vector<int32_t> holders = store.Holders("k");
  store.Lose(holders[0]);
  store.Lose(holders[1]);
  for (int round = 0; round < 2; ++round) {
    const auto orders = store.TakeAll();
    ASSERT_EQ(orders.size(), 1u) << "round " << round;
    store.Copy(orders[0].second);
    ASSERT_EQ(store.meta().CompleteRepair(orders[0].second.id, orders[0].first, ZVO_OK), ZVO_OK);
  }
  const std::vector<int32_t> after = store.Holders("k");
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(std::set<int32_t>(after.begin(), after.end()).size(), 3u);
  EXPECT_TRUE(store.TakeAll().empty());
}

TEST(MetaRepair, AnObjectWithNoReplicaLeftGetsNoOrderAndIsGone) {
  // One replica on the lost service; and two replicas in a store with no third service, whose
  // second replica is lost before any target appears.
  {
    RepairStore store(3);
    ASSERT_EQ(store.Put("k", 1, 1, {store.ids()[0]}), ZVO_OK);
    store.Lose(store.ids()[0]);
    EXPECT_TRUE(store.TakeAll().empty());
    ReadGrant grant;
    EXPECT_EQ(store.meta().FindForRead("k", -1, &grant), ZVO_ENOENT);
    EXPECT_EQ(store.meta().repair_figures().waiting_objects, 0u);
  }
  {
    RepairStore store(2);
    ASSERT_EQ(store.Put("k", 2, 1), ZVO_OK);
    store.Lose(store.ids()[0]);
    // No service without a replica: it waits, and nothing is ordered.
    EXPECT_TRUE(store.TakeAll().empty());
    EXPECT_EQ(store.meta().repair_figures().waiting_objects, 1u);
    EXPECT_EQ(store.meta().repair_figures().waiting_bytes, kObjectBytes);
    store.Lose(store.ids()[0]);
    store.meta().RunRepairs();
    ReadGrant grant;
    EXPECT_EQ(store.meta().FindForRead("k", -1, &grant), ZVO_ENOENT);
    EXPECT_EQ(store.meta().repair_figures().waiting_objects, 0u);
    EXPECT_EQ(store.meta().repair_figures().in_flight_objects, 0u);
  }
}

TEST(MetaRepair, ACopyOfAnObjectRemovedOrReplacedInFlightIsRefusedAndItsRoomFreed) {
  enum class Change { kRemoved, kReplaced };
  for (Change change : {Change::kRemoved, Change::kReplaced}) {
    SCOPED_TRACE(change == Change::kRemoved ? "removed" : "replaced");
    RepairStore store(3);
    ASSERT_EQ(store.Put("k", 2, 5, {store.ids()[0], store.ids()[1]}), ZVO_OK);
    const int32_t target = store.ids()[2];
    const uint64_t used_before = store.UsedOn(target);
    store.Lose(store.ids()[0]);
    const auto orders = store.TakeAll();
    ASSERT_EQ(orders.size(), 1u);
    ASSERT_EQ(orders[0].first, target);
    EXPECT_GT(store.UsedOn(target), used_before);
    store.Copy(orders[0].second);
    ASSERT_EQ(store.meta().Remove({"k"})[0], ZVO_OK);
    std::vector<int32_t> holders_now;
    if (change == Change::kReplaced) {
      // The same key again, another object (another stamp), on the remaining service.
      ASSERT_EQ(store.Put("k", 1, 6, {store.ids()[0]}), ZVO_OK);
      holders_now = store.Holders("k");
    }
    const uint64_t used_with_order = store.UsedOn(target);
    EXPECT_EQ(store.meta().CompleteRepair(orders[0].second.id, target, ZVO_OK), ZVO_EEXIST);
    EXPECT_LT(store.UsedOn(target), used_with_order);
    EXPECT_EQ(store.UsedOn(target), used_before) << "the order's room goes back";
    EXPECT_EQ(store.Holders("k"), holders_now) << "no stale replica";
    EXPECT_EQ(store.meta().repair_figures().failed, 1u);
    EXPECT_EQ(store.meta().repair_figures().done, 0u);
    EXPECT_TRUE(store.TakeAll().empty());
  }
}

TEST(MetaRepair, ATargetLostMidRepairIsOrderedElsewhereAndItsLateReportRefused) {
  RepairStore store(4);
  ASSERT_EQ(store.Put("k", 2, 9, {store.ids()[0], store.ids()[1]}), ZVO_OK);
  store.Lose(store.ids()[0]);
  auto orders = store.TakeAll();
  ASSERT_EQ(orders.size(), 1u);
  const auto [first_target, first] = orders[0];
  store.Copy(first);  // half done, then the target is lost
  store.Lose(first_target);
  orders = store.TakeAll();
  ASSERT_EQ(orders.size(), 1u);
  const auto [second_target, second] = orders[0];
  EXPECT_NE(second_target, first_target);
  EXPECT_FALSE(Contains(store.Holders("k"), second_target));
  EXPECT_NE(second.id, first.id);
  // The lost target's order is not anyone's any more.
  EXPECT_EQ(store.meta().CompleteRepair(first.id, first_target, ZVO_OK), ZVO_ENOENT);
  store.Copy(second);
  ASSERT_EQ(store.meta().CompleteRepair(second.id, second_target, ZVO_OK), ZVO_OK);
  EXPECT_EQ(store.Holders("k").size(), 2u);
  EXPECT_EQ(store.BytesOn("k", second_target), Pattern(kObjectBytes, 9));
}

TEST(MetaRepair, AReportFromAnotherServiceChangesNothing) {
  RepairStore store(4);
  ASSERT_EQ(store.Put("k", 2, 2, {store.ids()[0], store.ids()[1]}), ZVO_OK);
  store.Lose(store.ids()[0]);
  const auto orders = store.TakeAll();
  ASSERT_EQ(orders.size(), 1u);
  const auto [target, order] = orders[0];
  for (int32_t other : store.ids()) {
    if (other == target) continue;
    EXPECT_EQ(store.meta().CompleteRepair(order.id, other, ZVO_OK), ZVO_ENOENT);
    EXPECT_EQ(store.meta().CompleteRepair(order.id, other, ZVO_EFAULT), ZVO_ENOENT);
  }
  EXPECT_EQ(store.meta().CompleteRepair(order.id + 1000, target, ZVO_OK), ZVO_ENOENT);
  EXPECT_EQ(store.Holders("k").size(), 1u);
  store.Copy(order);
  EXPECT_EQ(store.meta().CompleteRepair(order.id, target, ZVO_OK), ZVO_OK);
  EXPECT_EQ(store.Holders("k").size(), 2u);
}

TEST(MetaRepair, AFailedCopyFreesItsRoomAndIsOrderedAgainUntilGivenUp) {
  RepairStore store(3);
  store.meta().repair_settings().max_attempts.store(2);
  ASSERT_EQ(store.Put("k", 2, 4, {store.ids()[0], store.ids()[1]}), ZVO_OK);
  const int32_t target = store.ids()[2];
  const uint64_t used_before = store.UsedOn(target);
  store.Lose(store.ids()[0]);
  auto orders = store.TakeAll();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(store.meta().CompleteRepair(orders[0].second.id, target, ZVO_EFAULT), ZVO_OK);
  // Its room went back and a new order (a new block) took its place.
  orders = store.TakeAll();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(store.meta().repair_figures().failed, 1u);
  EXPECT_EQ(store.meta().CompleteRepair(orders[0].second.id, target, ZVO_EFAULT), ZVO_OK);
  EXPECT_EQ(store.UsedOn(target), used_before);
  EXPECT_TRUE(store.TakeAll().empty());
  const RepairFigures figures = store.meta().repair_figures();
  EXPECT_EQ(figures.failed, 2u);
  EXPECT_EQ(figures.given_up, 1u);
  EXPECT_EQ(figures.waiting_objects + figures.in_flight_objects, 0u);
  EXPECT_EQ(store.Holders("k").size(), 1u);
}

TEST(MetaRepair, AnOrderNotReportedInTimeIsTakenBackAndOrderedAgain) {
  RepairStore store(3);
  store.meta().repair_settings().order_ttl_ms.store(1);
  ASSERT_EQ(store.Put("k", 2, 4, {store.ids()[0], store.ids()[1]}), ZVO_OK);
  store.Lose(store.ids()[0]);
  auto orders = store.TakeAll();
  ASSERT_EQ(orders.size(), 1u);
  const RepairOrder late = orders[0].second;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  store.meta().repair_settings().order_ttl_ms.store(60000);
  store.meta().RunRepairs();
  orders = store.TakeAll();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_NE(orders[0].second.id, late.id);
  EXPECT_EQ(store.meta().CompleteRepair(late.id, orders[0].first, ZVO_OK), ZVO_ENOENT);
  EXPECT_EQ(store.meta().repair_figures().failed, 1u);
}

TEST(MetaRepair, EachCopierHasAtMostItsLimitInFlight) {
  RepairStore store(4);
  store.meta().repair_settings().orders_per_copier.store(2);
  constexpr int kObjects = 12;
  for (int i = 0; i < kObjects; ++i) {
    ASSERT_EQ(store.Put("k" + std::to_string(i), 2, i, {store.ids()[0], store.ids()[1 + i % 3]}),
              ZVO_OK);
  }
  store.Lose(store.ids()[0]);
  int repaired = 0;
  for (int round = 0; round < kObjects && repaired < kObjects; ++round) {
    const auto orders = store.TakeAll();
    ASSERT_FALSE(orders.empty());
    std::map<int32_t, int> per_copier;
    for (const auto& [copier, order] : orders) ++per_copier[copier];
    for (const auto& [copier, count] : per_copier) EXPECT_LE(count, 2) << "copier " << copier;
    for (const auto& [copier, order] : orders) {
      store.Copy(order);
      ASSERT_EQ(store.meta().CompleteRepair(order.id, copier, ZVO_OK), ZVO_OK);
      ++repaired;
    }
  }
  EXPECT_EQ(repaired, kObjects);
  for (int i = 0; i < kObjects; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(store.Holders(key).size(), 2u) << key;
    for (int32_t holder : store.Holders(key)) {
      EXPECT_EQ(store.BytesOn(key, holder), Pattern(kObjectBytes, i)) << key;
    }
  }
}

TEST(MetaRepair, WithoutRepairTakersNothingIsOrdered) {
  auto meta = std::make_shared<Meta>("repair-off");
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    std::string why;
    int32_t id = -1;
    ASSERT_EQ(meta->Join({ServiceTier{ZVO_MEDIA_DRAM, meta->MakeSegment(kSegmentBytes, &why)}},
                         &id, ""),
              ZVO_OK);
    ids.push_back(id);
  }
  ReplicateConfig config;
  config.replicaNum = 2;
  config.preferredLocalServiceIDs = {ids[0], ids[1]};
  WriteGrant grant;
  ASSERT_EQ(meta->Place("k", kObjectBytes, config, -1, &grant), ZVO_OK);
  ASSERT_EQ(meta->Publish("k", std::move(grant)), ZVO_OK);
  meta->Leave(ids[0]);
  EXPECT_EQ(meta->RunRepairs(), 0u);
  EXPECT_TRUE(meta->TakeRepairOrders(ids[2]).empty());
  EXPECT_EQ(meta->repair_figures().waiting_objects, 0u);
  meta->Leave(ids[1]);
  meta->Leave(ids[2]);
}

// ---- through the meta service's handlers: orders ride the copier's session ----

// Clients of a meta service with a segment each, whose sessions record the orders they are
// handed; a client's session can be broken (its connection "drops"), as a paused one's is.
class RepairService {
 public:
  struct Member {
    RpcCaller caller;
    int32_t service_id = -1;
    std::shared_ptr<SegmentMemory> memory;
    std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);
  };

  RepairService() : meta_(std::make_shared<Meta>("repair-rpc-test")), service_(meta_) {}
  ~RepairService() {
    service_.Shutdown();
    for (auto& session : sessions_) session.join();
  }

  MetaRpcService& service() { return service_; }
  Meta& meta() { return *meta_; }

  Member& Join() {
    members_.emplace_back();
    Member& member = members_.back();
    member.memory = SealedSegment(kSegmentBytes);
    pb::JoinRequest join;
    join.set_pid(getpid());
    join.set_host(HostIdentity());
    pb::SegmentOffer* offer = join.add_segments();
    offer->set_medium(ZVO_MEDIA_DRAM);
    offer->set_capacity(kSegmentBytes);
    offer->set_path(member.memory->path());
    pb::JoinReply reply;
    EXPECT_TRUE(service_.Join(RpcCaller(), join, &reply).ok());
    EXPECT_EQ(reply.status(), ZVO_OK) << reply.why();
    member.caller.has_token = true;
    member.caller.token = TokenText(reply.token());
    member.service_id = reply.service_id();
    const int32_t id = member.service_id;
    auto broken = member.broken;
    sessions_.emplace_back([this, caller = member.caller, id, broken] {
      service_.Session(
          caller,
          [this, id, broken](const pb::SessionBeat& beat) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const pb::RepairOrder& order : beat.repairs()) orders_.emplace_back(id, order);
            return !broken->load();
          },
          [broken] { return broken->load(); });
    });
    return member;
  }

  // Waits up to 5 s for an order to be handed to someone; answers it (service id, order).
  std::pair<int32_t, pb::RepairOrder> NextOrder() {
    for (int waited = 0; waited < 5000; waited += 10) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!orders_.empty()) {
          auto order = orders_.front();
          orders_.erase(orders_.begin());
          return order;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no order was handed out";
    return {-1, pb::RepairOrder()};
  }

  int32_t Put(const Member& writer, const std::string& key, const std::vector<int32_t>& on) {
    pb::PlaceRequest place;
    place.add_keys(key);
    place.add_sizes(kObjectBytes);
    place.mutable_config()->set_replica_num(static_cast<uint32_t>(on.size()));
    for (int32_t id : on) place.mutable_config()->add_preferred(id);
    pb::PlaceReply placed;
    EXPECT_TRUE(service_.Place(writer.caller, place, &placed).ok());
    if (placed.grants(0).status() != ZVO_OK) return placed.grants(0).status();
    pb::PublishRequest publish;
    publish.add_keys(key);
    publish.add_grant_ids(placed.grants(0).grant_id());
    pb::StatusList published;
    EXPECT_TRUE(service_.Publish(writer.caller, publish, &published).ok());
    return published.status(0);
  }

  // Reports order `id` as `who` with `result`: the gRPC status's code (negated) or the answer.
  int32_t Report(const RpcCaller& who, uint64_t id, int32_t result) {
    pb::RepairReport report;
    report.add_ids(id);
    report.add_results(result);
    pb::StatusList answers;
    const grpc::Status status = service_.RepairDone(who, report, &answers);
    if (!status.ok()) return -1000 - status.error_code();
    return answers.status(0);
  }

  size_t Replicas(const Member& asker, const std::string& key) {
    pb::KeysRequest request;
    request.add_keys(key);
    pb::RecordList records;
    EXPECT_TRUE(service_.Describe(asker.caller, request, &records).ok());
    return static_cast<size_t>(records.records(0).replicas_size());
  }

  void Break(Member& member) {
    const size_t before = service_.client_count();
    member.broken->store(true);
    for (int waited = 0; waited < 5000 && service_.client_count() >= before; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(service_.client_count(), before);
  }

 private:
  std::shared_ptr<Meta> meta_;
  MetaRpcService service_;
  std::deque<Member> members_;
  std::vector<std::thread> sessions_;
  std::mutex mutex_;
  std::vector<std::pair<int32_t, pb::RepairOrder>> orders_;  // guarded by mutex_
};

TEST(MetaRepairService, OrdersRideTheCopiersSessionAndOnlyItsOwnReportCounts) {
  RepairService s;
  RepairService::Member& a = s.Join();
  RepairService::Member& b = s.Join();
  RepairService::Member& c = s.Join();
  RepairService::Member& d = s.Join();
  ASSERT_EQ(s.Put(a, "k", {a.service_id, b.service_id}), ZVO_OK);
  s.Break(a);  // a's session ends: its service leaves, its replica goes

  auto [copier, order] = s.NextOrder();
  ASSERT_TRUE(copier == c.service_id || copier == d.service_id) << copier;
  EXPECT_EQ(order.key(), "k");
  EXPECT_EQ(order.source().service_id(), b.service_id);
  RepairService::Member& target = copier == c.service_id ? c : d;
  RepairService::Member& other = copier == c.service_id ? d : c;
  // A well-formed report from another client, and one without a session, change nothing.
  EXPECT_EQ(s.Report(other.caller, order.id(), ZVO_OK), ZVO_ENOENT);
  EXPECT_EQ(s.Report(b.caller, order.id(), ZVO_EFAULT), ZVO_ENOENT);
  EXPECT_EQ(s.Report(RpcCaller(), order.id(), ZVO_OK),
            -1000 - grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.Replicas(b, "k"), 1u);
  // The copier writes under a pin of its own, as its client does, then reports.
  pb::PinRequest pin;
  pin.set_address(order.target());
  pin.set_length(order.size());
  pin.set_for_write(true);
  pb::PinReply pinned;
  ASSERT_TRUE(s.service().PinRange(target.caller, pin, &pinned).ok());
  ASSERT_EQ(pinned.status(), ZVO_OK);
  pb::UnpinRequest unpin;
  unpin.set_pin_id(pinned.pin_id());
  pb::Status unpinned;
  ASSERT_TRUE(s.service().Unpin(target.caller, unpin, &unpinned).ok());
  EXPECT_EQ(s.Report(target.caller, order.id(), ZVO_OK), ZVO_OK);
  EXPECT_EQ(s.Replicas(b, "k"), 2u);
}

TEST(MetaRepairService, ACopierDroppedMidCopyIsReplacedAndItsLateReportRefused) {
  RepairService s;
  RepairService::Member& a = s.Join();
  RepairService::Member& b = s.Join();
  RepairService::Member& c = s.Join();
  ASSERT_EQ(s.Put(a, "k", {a.service_id, b.service_id}), ZVO_OK);
  s.Break(a);
  auto [copier, order] = s.NextOrder();
  ASSERT_EQ(copier, c.service_id);
  // The copier pins its target, then falls silent (a pause past every timeout): its session is
  // dropped with the order, and its pin stays fenced while its process lives.
  pb::PinRequest pin;
  pin.set_address(order.target());
  pin.set_length(order.size());
  pin.set_for_write(true);
  pb::PinReply pinned;
  ASSERT_TRUE(s.service().PinRange(c.caller, pin, &pinned).ok());
  ASSERT_EQ(pinned.status(), ZVO_OK);
  s.Break(c);
  EXPECT_EQ(s.service().fenced_count(), 2u);
  // Resumed, it reports with its old session: refused, and the object is not touched.
  EXPECT_EQ(s.Report(c.caller, order.id(), ZVO_OK),
            -1000 - grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.Replicas(b, "k"), 1u);
  // A new client can take the copy.
  RepairService::Member& d = s.Join();
  s.meta().RunRepairs();  // the meta service's duty does this every period
  auto [next_copier, next] = s.NextOrder();
  EXPECT_EQ(next_copier, d.service_id);
  EXPECT_NE(next.id(), order.id());
  EXPECT_EQ(s.Report(d.caller, next.id(), ZVO_OK), ZVO_OK);
  EXPECT_EQ(s.Replicas(b, "k"), 2u);
}

}  // namespace
}  // namespace zvo_test
