// leader_election.h: one leader among several meta services on the config store, and the view
// of who leads for their clients.
//
// Candidates compete for one election key. A candidate takes a lease of TTL seconds and creates
// the key under it in a transaction that succeeds only while the key does not exist (its
// creation revision is 0); the key's value is the candidate's service address. The winner's term
// is named by the key's creation revision, its epoch: every later term has a larger one. The
// leader keeps its lease alive; the others watch the key and campaign again when it goes away
// (the leader resigned, or its lease ran out at etcd).
//
// No two leaders at once: a keep-alive sent at time S (monotonic clock) and answered with TTL t
// proves the lease lives at etcd until at least S + t, since etcd starts the new TTL only when
// it gets the request. The leader holds its term only until S + t - margin for the last such
// S: past that, without a newer answer, it steps down on its own, before etcd can have let the
// key go and another candidate can have won. Leading() checks that deadline on every call, so a
// service that asks before serving never serves past it, even if the step-down callback runs
// late. The margin covers a slower clock rate here than at etcd and the time to stop serving.
// The leader renews often (a sixth of the TTL), so that an etcd member lost right before a
// renewal leaves almost the whole TTL for the cluster to elect a new etcd leader and answer.
#ifndef ZVO_STORE_HA_LEADER_ELECTION_H
#define ZVO_STORE_HA_LEADER_ELECTION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ha/etcd_client.h"

namespace qor::zvo::engine::ha {

struct LeaderTerm {
  std::string address;  // the leader's service address; empty: no leader
  int64_t epoch = 0;    // creation revision of the election key; 0: no leader
  // The leader's lease at etcd, known to the leader itself only (0 elsewhere): keys put under
  // it go when the term does.
  int64_t lease = 0;
};

// The reason on_step_down gives when the term ended by Stop.
inline constexpr char kResigned[] = "resigned";

struct ElectionOptions {
  std::string key;      // the election key, shared by every candidate of one store
  std::string address;  // published as the key's value while this candidate leads
  int64_t ttl_s = 2;    // the lease's TTL asked of etcd (etcd may grant more; the granted counts)
  // How long before the lease could expire at etcd the leader steps down; 0: a tenth of the
  // TTL, at least 300 ms. Must be less than the TTL. It only has to cover a clock running slower
  // here than at etcd and the time to stop serving; the rest of the TTL is what the leader
  // rides out when etcd cannot answer (etcd electing a new leader of its own among them).
  std::chrono::milliseconds margin{0};
  // Called on the election's thread when this candidate wins, and when it stops leading (with
  // the reason). Neither may call Stop or Abandon.
  std::function<void(const LeaderTerm&)> on_elected;
  std::function<void(const LeaderTerm&, const std::string& why)> on_step_down;
};

class LeaderElection {
 public:
  // Checks the options; nullptr with the reason in `why` when they are unusable.
  static std::unique_ptr<LeaderElection> Create(std::shared_ptr<EtcdClient> client,
                                                ElectionOptions options, std::string* why);
  ~LeaderElection();  // Stop()

  // Starts campaigning on a thread of the election's own. Once only.
  void Start();
  // Ends the campaign. A leader steps down (on_step_down: kResigned), then removes the key if
  // it is still its own and revokes its lease, so a standby takes over at once rather than
  // after the TTL. Idempotent.
  void Stop();
  // Ends the campaign as a crashed process would: no step-down callback, the key and the lease
  // stay at etcd until the TTL runs out. For tests of a leader that vanishes.
  void Abandon();

  // True while this candidate leads and its own deadline has not passed; the term in `term`.
  bool Leading(LeaderTerm* term = nullptr) const;

  LeaderElection(std::shared_ptr<EtcdClient> client, ElectionOptions options);

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  // One try to win; true when won (term_ and deadline_ set). `revision` receives the store's
  // revision the try saw, for the standby's watch.
  bool Campaign(int64_t* revision);
  // Keeps the lease alive until the deadline passes, the lease is gone or the campaign ends.
  void Lead();
  // Copies leading_ and deadline_ into leading_until_. Called under mutex_ after each change.
  void PublishLeading();
  // Stops leading (under mutex_), then calls on_step_down.
  void StepDown(const std::string& why);
  // As a standby: waits until the key is deleted after `revision`, the TTL passed, or the
  // campaign ends.
  void AwaitVacancy(int64_t revision);
  // Sleeps up to `pause` unless the campaign ends; false when it ended.
  bool Pause(std::chrono::milliseconds pause);
  void Finish(bool resign);

  const std::shared_ptr<EtcdClient> client_;
  const ElectionOptions options_;

  // Used by the election's thread only (and by Stop after joining it).
  int64_t lease_ = 0;
  int64_t granted_ttl_s_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;       // guarded by mutex_
  bool resign_ = true;          // guarded by mutex_: false after Abandon
  bool vacant_ = false;         // guarded by mutex_: the standby's watch saw the key go
  bool leading_ = false;        // guarded by mutex_
  LeaderTerm term_;             // guarded by mutex_
  Clock::time_point deadline_;  // guarded by mutex_: leading ends here at the latest
  // deadline_ in clock ticks while leading_, else 0: what Leading() without a term reads.
  // Written under mutex_ (PublishLeading), read without it.
  std::atomic<int64_t> leading_until_{0};
  std::thread thread_;
};

// Who leads, as clients of the meta services see it: the election key read once, then watched.
class LeaderWatcher {
 public:
  using Callback = std::function<void(const LeaderTerm&)>;
  // `on_change` runs on the watch's thread whenever the leader's address or epoch changes
  // (a term with epoch 0 when the key is gone); it must not call Stop.
  LeaderWatcher(std::shared_ptr<EtcdClient> client, std::string key, Callback on_change);
  ~LeaderWatcher();

  // Reads the key and starts watching it. False with the reason in `why` when etcd did not
  // answer. Once only.
  bool Start(std::string* why);
  void Stop();
  LeaderTerm Current() const;

 private:
  void Update(const LeaderTerm& term);
  void Resync();

  const std::shared_ptr<EtcdClient> client_;
  const std::string key_;
  const Callback on_change_;
  mutable std::mutex mutex_;
  LeaderTerm current_;  // guarded by mutex_
  std::unique_ptr<EtcdWatch> watch_;
};

}  // namespace qor::zvo::engine::ha

#endif  // ZVO_STORE_HA_LEADER_ELECTION_H
