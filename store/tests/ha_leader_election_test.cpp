// ha_leader_election_test.cpp: meta service candidates electing one leader on a real etcd:
// exactly one leads; a standby takes over when the leader resigns, vanishes or loses its lease;
// a leader cut off from etcd (paused or killed etcd, or only its own member frozen in a
// three-member cluster) steps down before its lease can have expired there, so terms never
// overlap; clients' watchers follow the leader with increasing epochs.
//
// Bounds on time are generous multiples of the lease TTL; the one tight bound is the safety
// property itself (a leader stops before etcd can let its key go).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "etcd_cluster.h"
#include "ha/etcd_client.h"
#include "ha/leader_election.h"

namespace {

using namespace std::chrono_literals;
using qor::zvo::engine::ha::ElectionOptions;
using qor::zvo::engine::ha::EtcdClient;
using qor::zvo::engine::ha::EtcdOptions;
using qor::zvo::engine::ha::KeyValue;
using qor::zvo::engine::ha::LeaderElection;
using qor::zvo::engine::ha::LeaderTerm;
using qor::zvo::engine::ha::LeaderWatcher;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "/zelvo/test-store/meta/leader";

// Every election and step-down of the test's candidates, in the order they happened.
struct Journal {
  struct Entry {
    std::string who;
    bool elected = false;
    LeaderTerm term;
    std::string why;
    Clock::time_point at;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> entries;

  ElectionOptions Options(const std::string& who, int64_t ttl_s = 2) {
    ElectionOptions options;
    options.key = kKey;
    options.address = who;
    options.ttl_s = ttl_s;
    options.on_elected = [this, who](const LeaderTerm& term) {
      Record({who, true, term, "", Clock::now()});
    };
    options.on_step_down = [this, who](const LeaderTerm& term, const std::string& why) {
      Record({who, false, term, why, Clock::now()});
    };
    return options;
  }

  void Record(Entry entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(entry));
    changed.notify_all();
  }

  // Waits until an entry from index `from` on matches; its index, or -1.
  int Await(size_t from, const std::function<bool(const Entry&)>& match, Clock::duration within) {
    std::unique_lock<std::mutex> lock(mutex);
    int found = -1;
    changed.wait_for(lock, within, [&] {
      for (size_t i = from; i < entries.size(); ++i) {
        if (match(entries[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int AwaitElected(size_t from, Clock::duration within, const std::string& who = "") {
    return Await(
        from, [&](const Entry& e) { return e.elected && (who.empty() || e.who == who); }, within);
  }
  int AwaitStepDown(size_t from, const std::string& who, Clock::duration within) {
    return Await(from, [&](const Entry& e) { return !e.elected && e.who == who; }, within);
  }
  Entry At(int index) {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.at(static_cast<size_t>(index));
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
  }

  // Terms never overlap: each election comes after the previous leader's step-down, and epochs
  // grow from term to term.
  void ExpectTermsDisjoint() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string leader;
    int64_t last_epoch = 0;
    for (const Entry& e : entries) {
      if (e.elected) {
        EXPECT_EQ(leader, "") << e.who << " elected while " << leader << " still led";
        EXPECT_GT(e.term.epoch, last_epoch) << e.who;
        leader = e.who;
        last_epoch = e.term.epoch;
      } else {
        EXPECT_EQ(leader, e.who) << e.who << " stepped down without leading";
        leader.clear();
      }
    }
  }
};

class LeaderElectionTest : public ::testing::Test {
 protected:
  void StartCluster(int members) {
    std::string why;
    cluster_ = zvo_test::EtcdCluster::Start(members, &why);
    ASSERT_NE(cluster_, nullptr) << why;
  }

  std::shared_ptr<EtcdClient> Client(const std::string& url = "",
                                     std::chrono::milliseconds timeout = 1000ms) {
    EtcdOptions options = cluster_->ClientOptions();
    if (!url.empty()) options.url = url;
    options.call_timeout = timeout;
    std::string why;
    auto client = EtcdClient::Open(options, &why);
    EXPECT_NE(client, nullptr) << why;
    return client;
  }

  LeaderElection* Candidate(const std::string& who, std::shared_ptr<EtcdClient> client = nullptr,
                            int64_t ttl_s = 2) {
    std::string why;
    auto election =
        LeaderElection::Create(client ? client : Client(), journal_.Options(who, ttl_s), &why);
    EXPECT_NE(election, nullptr) << why;
    election->Start();
    candidates_[who] = std::move(election);
    return candidates_[who].get();
  }

  // How many candidates say they lead right now.
  int Leaders() {
    int leaders = 0;
    for (auto& [who, election] : candidates_) leaders += election->Leading() ? 1 : 0;
    return leaders;
  }

  void TearDown() override {
    for (auto& [who, election] : candidates_) election->Stop();
    journal_.ExpectTermsDisjoint();
    candidates_.clear();
  }

  std::unique_ptr<zvo_test::EtcdCluster> cluster_;
  Journal journal_;
  std::map<std::string, std::unique_ptr<LeaderElection>> candidates_;
};

TEST_F(LeaderElectionTest, OptionsChecked) {
  StartCluster(1);
  std::string why;
  ElectionOptions options = journal_.Options("a");
  options.key.clear();
  EXPECT_EQ(LeaderElection::Create(Client(), options, &why), nullptr);
  EXPECT_NE(why.find("key"), std::string::npos) << why;
  options = journal_.Options("a", 0);
  EXPECT_EQ(LeaderElection::Create(Client(), options, &why), nullptr);
  options = journal_.Options("a", 2);
  options.margin = 2000ms;  // a margin of the whole TTL leaves no term at all
  EXPECT_EQ(LeaderElection::Create(Client(), options, &why), nullptr);
  EXPECT_NE(why.find("margin"), std::string::npos) << why;
  EXPECT_EQ(LeaderElection::Create(nullptr, journal_.Options("a"), &why), nullptr);
}

TEST_F(LeaderElectionTest, ExactlyOneLeadsAndPublishesItsAddressAndEpoch) {
  StartCluster(1);
  Candidate("tcp://10.0.0.1:7000");
  Candidate("tcp://10.0.0.2:7000");
  Candidate("tcp://10.0.0.3:7000");
  const int first = journal_.AwaitElected(0, 10s);
  ASSERT_GE(first, 0);
  const Journal::Entry won = journal_.At(first);

  // Across several renewals, one and the same leader, and the key names it.
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    EXPECT_EQ(Leaders(), 1);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(journal_.size(), 1u);
  LeaderTerm term;
  ASSERT_TRUE(candidates_[won.who]->Leading(&term));
  EXPECT_EQ(term.address, won.who);
  EXPECT_EQ(term.epoch, won.term.epoch);
  KeyValue kv;
  bool found = false;
  std::string why;
  ASSERT_TRUE(Client()->Get(kKey, &kv, &found, &why)) << why;
  ASSERT_TRUE(found);
  EXPECT_EQ(kv.value, won.who);
  EXPECT_EQ(kv.create_revision, won.term.epoch);
}

TEST_F(LeaderElectionTest, StandbyTakesOverWhenTheLeaderResigns) {
  StartCluster(1);
  Candidate("a");
  Candidate("b");
  const int first = journal_.AwaitElected(0, 10s);
  ASSERT_GE(first, 0);
  const Journal::Entry old = journal_.At(first);
  const std::string standby = old.who == "a" ? "b" : "a";

  const auto resigned_at = Clock::now();
  candidates_[old.who]->Stop();
  const int stepped = journal_.AwaitStepDown(0, old.who, 1s);
  ASSERT_GE(stepped, 0);
  EXPECT_EQ(journal_.At(stepped).why, "resigned");
  EXPECT_FALSE(candidates_[old.who]->Leading());
  // The key was handed back: the standby need not wait for the TTL to run out.
  const int next = journal_.AwaitElected(first + 1, 10s, standby);
  ASSERT_GE(next, 0);
  EXPECT_LT(journal_.At(next).at - resigned_at, 2s);  // the TTL, with the watch's delay
  EXPECT_GT(journal_.At(next).term.epoch, old.term.epoch);
}

TEST_F(LeaderElectionTest, StandbyTakesOverWhenTheLeaderVanishes) {
  StartCluster(1);
  Candidate("a");
  Candidate("b");
  const int first = journal_.AwaitElected(0, 10s);
  ASSERT_GE(first, 0);
  const Journal::Entry old = journal_.At(first);
  const std::string standby = old.who == "a" ? "b" : "a";

  // As a killed process: no resignation, the key stays until the lease runs out at etcd. Its
  // term ends here, for the journal's check that terms do not overlap.
  candidates_[old.who]->Abandon();
  EXPECT_FALSE(candidates_[old.who]->Leading());
  journal_.Record({old.who, false, old.term, "vanished", Clock::now()});
  candidates_.erase(old.who);
  const int next = journal_.AwaitElected(first + 1, 15s, standby);
  ASSERT_GE(next, 0);
  EXPECT_GT(journal_.At(next).term.epoch, old.term.epoch);
}

// The lease ended at etcd under the leader (here revoked by someone else): the leader learns it
// at its next renewal, steps down, and campaigns again. One candidate only: a lease revoked
// from outside ends the term at etcd before the holder can know, so a standby could win while
// the holder still leads; the fence holds only while nobody but the holder ends its lease.
TEST_F(LeaderElectionTest, LeaderWhoseLeaseEndsStepsDownAndCampaignsAgain) {
  StartCluster(1);
  Candidate("a");
  const int first = journal_.AwaitElected(0, 10s);
  ASSERT_GE(first, 0);
  auto other = Client();
  KeyValue kv;
  bool found = false;
  std::string why;
  ASSERT_TRUE(other->Get(kKey, &kv, &found, &why)) << why;
  ASSERT_TRUE(found);
  ASSERT_TRUE(other->LeaseRevoke(kv.lease, &why)) << why;
  const int stepped = journal_.AwaitStepDown(0, "a", 10s);
  ASSERT_GE(stepped, 0);
  EXPECT_NE(journal_.At(stepped).why.find("lease is gone"), std::string::npos)
      << journal_.At(stepped).why;
  const int again = journal_.AwaitElected(stepped + 1, 15s);
  ASSERT_GE(again, 0);
  EXPECT_GT(journal_.At(again).term.epoch, journal_.At(first).term.epoch);
}

// etcd paused past every timeout, or killed: the leader steps down before its lease could have
// run out at etcd, and once etcd is back a leader is elected again by itself.
class LeaderCutFromEtcdTest : public LeaderElectionTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(LeaderCutFromEtcdTest, StepsDownBeforeTheLeaseCouldExpireAndRecovers) {
  const bool kill = GetParam();
  StartCluster(1);
  Candidate("a");
  Candidate("b");
  const int first = journal_.AwaitElected(0, 10s);
  ASSERT_GE(first, 0);
  const Journal::Entry old = journal_.At(first);
  std::this_thread::sleep_for(1s);  // some renewals
  int64_t granted = 0;
  {
    int64_t lease = 0;
    std::string why;
    ASSERT_TRUE(Client()->LeaseGrant(2, &lease, &granted, &why)) << why;
  }
  // The leader's last answered keep-alive was sent before this instant, so its lease lives at
  // etcd at most until cut + granted TTL: Leading(), which a service asks before it serves,
  // must never answer true from then on. The instant after each true answer is recorded; the
  // step-down callback may run later than that (a loaded machine, a sanitizer), which is safe.
  LeaderElection* const leader = candidates_.at(old.who).get();
  std::atomic<bool> watching{true};
  std::atomic<int64_t> last_true_ns{0};
  std::thread watcher([&] {
    while (watching.load()) {
      if (leader->Leading()) {
        last_true_ns.store(Clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto cut = Clock::now();
  if (kill) {
    cluster_->Kill(0);
  } else {
    cluster_->Pause(0);
  }
  const int stepped = journal_.AwaitStepDown(0, old.who, 10s);
  watching.store(false);
  watcher.join();
  ASSERT_GE(stepped, 0);
  const Clock::time_point last_true{std::chrono::nanoseconds(last_true_ns.load())};
  EXPECT_LT(last_true, cut + std::chrono::seconds(granted))
      << "led " << std::chrono::duration<double>(last_true - cut).count()
      << " s after the cut; TTL " << granted << " s";
  EXPECT_EQ(Leaders(), 0);

  std::string why;
  if (kill) {
    ASSERT_TRUE(cluster_->Restart(0, &why)) << why;
  } else {
    cluster_->Resume(0);
  }
  ASSERT_GE(journal_.AwaitElected(stepped + 1, 30s), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Leaders(), 1);
}

INSTANTIATE_TEST_SUITE_P(PausedOrKilled, LeaderCutFromEtcdTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Killed" : "Paused"; });

// Three members. The leader reaches only member 0, the standby only members 1 and 2; member 0
// is frozen. The cluster keeps its quorum: the leader must stop before the standby takes over.
TEST_F(LeaderElectionTest, LeaderCutOffAloneStepsDownBeforeTheStandbyTakesOver) {
  StartCluster(3);
  Candidate("a", Client("etcd://" + cluster_->Endpoint(0)));
  ASSERT_GE(journal_.AwaitElected(0, 10s, "a"), 0);
  Candidate("b", Client("etcd://" + cluster_->Endpoint(1) + "," + cluster_->Endpoint(2)));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(journal_.size(), 1u);

  cluster_->Pause(0);
  const int stepped = journal_.AwaitStepDown(0, "a", 10s);
  ASSERT_GE(stepped, 0);
  const int next = journal_.AwaitElected(stepped, 30s, "b");
  ASSERT_GE(next, 0);
  EXPECT_LT(journal_.At(stepped).at, journal_.At(next).at);  // checked by TearDown too

  // Back again, the old leader stands by while the new one leads.
  cluster_->Resume(0);
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    EXPECT_FALSE(candidates_["a"]->Leading());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(candidates_["b"]->Leading());
}

// Three members, one killed: the leader, whose client knows all three, carries on unseen. The
// member killed is etcd's own leader, the worse case: the other two elect one of themselves
// (1-3 s with etcd's default election timeout) before any renewal is answered again, which the
// term's TTL of 5 s rides out.
TEST_F(LeaderElectionTest, OneMemberOfThreeLostChangesNothing) {
  StartCluster(3);
  Candidate("a", nullptr, 5);
  ASSERT_GE(journal_.AwaitElected(0, 10s, "a"), 0);
  Candidate("b", nullptr, 5);
  std::this_thread::sleep_for(1s);
  const int raft_leader = cluster_->RaftLeader();
  ASSERT_GE(raft_leader, 0) << cluster_->Log();
  cluster_->Kill(raft_leader);
  const auto until = Clock::now() + 12s;
  while (Clock::now() < until) {
    EXPECT_TRUE(candidates_["a"]->Leading());
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(journal_.size(), 1u);
}

TEST_F(LeaderElectionTest, WatcherFollowsLeadersWithIncreasingEpochs) {
  StartCluster(1);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LeaderTerm> seen;
  LeaderWatcher watcher(Client(), kKey, [&](const LeaderTerm& term) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(term);
    changed.notify_all();
  });
  std::string why;
  ASSERT_TRUE(watcher.Start(&why)) << why;
  EXPECT_EQ(watcher.Current().epoch, 0);  // nobody leads yet

  Candidate("a");
  Candidate("b");
  Candidate("c");
  // Three hand-overs: each leader in turn resigns.
  std::set<std::string> led;
  size_t from = 0;
  for (int round = 0; round < 3; ++round) {
    const int elected = journal_.AwaitElected(from, 15s);
    ASSERT_GE(elected, 0);
    from = static_cast<size_t>(elected) + 1;
    const Journal::Entry entry = journal_.At(elected);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] {
        return !seen.empty() && seen.back().epoch == entry.term.epoch;
      }));
      EXPECT_EQ(seen.back().address, entry.who);
    }
    LeaderTerm current = watcher.Current();
    EXPECT_EQ(current.address, entry.who);
    EXPECT_EQ(current.epoch, entry.term.epoch);
    led.insert(entry.who);
    candidates_[entry.who]->Stop();
  }
  EXPECT_EQ(led.size(), 3u);
  // The last leader resigned and nobody is left: the watcher says so.
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return seen.back().epoch == 0; }));
  }
  watcher.Stop();
  std::lock_guard<std::mutex> lock(mutex);
  int64_t last = 0;
  for (const LeaderTerm& term : seen) {
    if (term.epoch == 0) {
      EXPECT_TRUE(term.address.empty());
      continue;
    }
    EXPECT_GT(term.epoch, last) << term.address;
    last = term.epoch;
  }
}

}  // namespace
