// leader_election.cpp: campaigning, leading and standing by on the config store, and the
// clients' view of the leader (see leader_election.h).
#include "ha/leader_election.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qor::zvo::engine::ha {
namespace {

constexpr std::chrono::milliseconds kMinMargin{300};
constexpr std::chrono::milliseconds kRetryPause{200};  // after etcd failed to answer a campaign
constexpr std::chrono::milliseconds kRenewRetry{100};  // after a keep-alive went unanswered

std::chrono::milliseconds Seconds(int64_t s) { return std::chrono::milliseconds(s * 1000); }

}  // namespace

// ---- the candidate --------------------------------------------------------------------------

std::unique_ptr<LeaderElection> LeaderElection::Create(std::shared_ptr<EtcdClient> client,
                                                       ElectionOptions options,
                                                       std::string* why) {
  if (!client) {
    *why = "leader election: no config store client";
    return nullptr;
  }
  if (options.key.empty()) {
    *why = "leader election: the election key is empty";
    return nullptr;
  }
  if (options.ttl_s < 1 || options.ttl_s > 3600) {
    *why = "leader election: the lease TTL must be 1 to 3600 seconds";
    return nullptr;
  }
  if (options.margin.count() == 0) {
    options.margin = std::max(kMinMargin, Seconds(options.ttl_s) / 10);
  }
  if (options.margin.count() < 0 || options.margin >= Seconds(options.ttl_s)) {
    *why = "leader election: the step-down margin must be positive and less than the TTL";
    return nullptr;
  }
  return std::make_unique<LeaderElection>(std::move(client), std::move(options));
}

LeaderElection::LeaderElection(std::shared_ptr<EtcdClient> client, ElectionOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

LeaderElection::~LeaderElection() { Stop(); }

void LeaderElection::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void LeaderElection::Stop() { Finish(true); }

void LeaderElection::Abandon() { Finish(false); }

void LeaderElection::Finish(bool resign) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) resign_ = resign;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LeaderElection::Leading(LeaderTerm* term) const {
  if (term == nullptr) {  // every call a service answers asks this: no lock
    const int64_t until = leading_until_.load(std::memory_order_acquire);
    return until != 0 && Clock::now().time_since_epoch().count() < until;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!leading_ || Clock::now() >= deadline_) return false;
  if (term != nullptr) *term = term_;
  return true;
}

void LeaderElection::PublishLeading() {
  leading_until_.store(leading_ ? deadline_.time_since_epoch().count() : 0,
                       std::memory_order_release);
}

bool LeaderElection::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, pause, [this] { return stopping_; });
}

void LeaderElection::Run() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    int64_t revision = 0;
    if (Campaign(&revision)) {
      Lead();
      continue;
    }
    if (revision == 0) {  // etcd did not answer
      if (!Pause(kRetryPause)) return;
      continue;
    }
    AwaitVacancy(revision);
  }
}

bool LeaderElection::Campaign(int64_t* revision) {
  *revision = 0;
  std::string why;
  const Clock::time_point sent = Clock::now();
  int64_t lease = 0;
  int64_t granted = 0;
  if (!client_->LeaseGrant(options_.ttl_s, &lease, &granted, &why)) return false;
  bool won = false;
  bool found = false;
  KeyValue current;
  if (!client_->PutIfCreateRevision(options_.key, 0, options_.address, lease, &won, &current,
                                    &found, &why, revision)) {
    // The put may have been applied without its answer reaching us; the lease is ours alone,
    // so revoking it removes such a key too.
    client_->LeaseRevoke(lease, &why);
    *revision = 0;
    return false;
  }
  int64_t epoch = *revision;  // the key was created by this transaction
  if (!won && found && current.lease == lease) {
    won = true;  // an earlier attempt of this call was applied after all
    epoch = current.create_revision;
  }
  if (!won) {
    client_->LeaseRevoke(lease, &why);
    return false;
  }
  lease_ = lease;
  granted_ttl_s_ = granted;
  LeaderTerm term{options_.address, epoch, lease};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = sent + Seconds(granted) - options_.margin;
    if (stopping_ || Clock::now() >= deadline_) {
      // Too late to lead: hand the key back at once.
      leading_ = false;
    } else {
      leading_ = true;
      term_ = term;
    }
    PublishLeading();
  }
  if (!Leading()) {
    client_->LeaseRevoke(lease, &why);
    lease_ = 0;
    return false;
  }
  if (options_.on_elected) options_.on_elected(term);
  return true;
}

void LeaderElection::Lead() {
  std::unique_ptr<EtcdKeepAlive> keep_alive = client_->KeepAlive(lease_);
  // Renewals every sixth of the TTL, and always before half the span a renewal buys has gone
  // by: a term whose lease took long to grant starts with a near deadline. Frequent renewals
  // keep the last answered one recent when etcd stops answering for a while.
  const auto interval = Seconds(granted_ttl_s_) / 6;
  const auto window = Seconds(granted_ttl_s_) - options_.margin;
  const auto plan = [&](Clock::time_point sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::min(sent + interval, deadline_ - window / 2);
  };
  Clock::time_point next = plan(Clock::now());
  std::string why;
  while (true) {
    Clock::time_point deadline;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_until(lock, std::min(next, deadline_), [this] { return stopping_; });
      if (stopping_) break;
      deadline = deadline_;
    }
    if (Clock::now() >= deadline) {
      why = "no keep-alive of the lease was answered in time";
      break;
    }
    if (Clock::now() < next) continue;
    const Clock::time_point sent = Clock::now();
    int64_t ttl = 0;
    std::string reason;
    if (!keep_alive->Renew(std::min(deadline, sent + client_->call_timeout()), &ttl, &reason)) {
      next = Clock::now() + kRenewRetry;
      continue;
    }
    if (ttl <= 0) {
      why = "the lease is gone at the config store";
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deadline_ = std::max(deadline_, sent + Seconds(ttl) - options_.margin);
      PublishLeading();
    }
    next = plan(sent);
  }
  keep_alive.reset();
  bool resign = false;
  bool stopping = false;
  LeaderTerm term;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stopping_;
    resign = resign_;
    term = term_;
  }
  if (stopping && !resign) {  // abandoned: leave everything as a crash would
    std::lock_guard<std::mutex> lock(mutex_);
    leading_ = false;
    PublishLeading();
    return;
  }
  StepDown(stopping ? kResigned : why);
  if (stopping) {
    bool deleted = false;
    client_->DeleteIfCreateRevision(options_.key, term.epoch, &deleted, &why);
  }
  // Revoking removes the key too; a standby need not wait for the TTL.
  client_->LeaseRevoke(lease_, &why);
  lease_ = 0;
  if (!stopping) Pause(kRetryPause);
}

void LeaderElection::StepDown(const std::string& why) {
  LeaderTerm term;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    leading_ = false;
    PublishLeading();
    term = term_;
  }
  if (options_.on_step_down) options_.on_step_down(term, why);
}

void LeaderElection::AwaitVacancy(int64_t revision) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    vacant_ = false;
  }
  std::unique_ptr<EtcdWatch> watch = client_->Watch(
      options_.key, false, revision + 1,
      [this](const std::vector<WatchEvent>& events, int64_t) {
        for (const WatchEvent& event : events) {
          if (event.type != WatchEvent::kDelete) continue;
          std::lock_guard<std::mutex> lock(mutex_);
          vacant_ = true;
          wake_.notify_all();
        }
      },
      [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        vacant_ = true;  // history lost: look again
        wake_.notify_all();
      });
  {
    // The TTL bounds the wait: a watch that missed the deletion (etcd unreachable meanwhile) is
    // made up for by campaigning again.
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, Seconds(options_.ttl_s), [this] { return stopping_ || vacant_; });
  }
  watch->Stop();
}

// ---- the clients' view ----------------------------------------------------------------------

LeaderWatcher::LeaderWatcher(std::shared_ptr<EtcdClient> client, std::string key,
                             Callback on_change)
    : client_(std::move(client)), key_(std::move(key)), on_change_(std::move(on_change)) {}

LeaderWatcher::~LeaderWatcher() { Stop(); }

bool LeaderWatcher::Start(std::string* why) {
  if (watch_) return true;
  KeyValue kv;
  bool found = false;
  int64_t revision = 0;
  if (!client_->Get(key_, &kv, &found, why, &revision)) return false;
  Update(found ? LeaderTerm{kv.value, kv.create_revision} : LeaderTerm{});
  watch_ = client_->Watch(
      key_, false, revision + 1,
      [this](const std::vector<WatchEvent>& events, int64_t) {
        for (const WatchEvent& event : events) {
          Update(event.type == WatchEvent::kPut
                     ? LeaderTerm{event.kv.value, event.kv.create_revision}
                     : LeaderTerm{});
        }
      },
      [this] { Resync(); });
  return true;
}

void LeaderWatcher::Stop() {
  if (watch_) watch_->Stop();
}

LeaderTerm LeaderWatcher::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

void LeaderWatcher::Resync() {
  KeyValue kv;
  bool found = false;
  std::string why;
  if (client_->Get(key_, &kv, &found, &why)) {
    Update(found ? LeaderTerm{kv.value, kv.create_revision} : LeaderTerm{});
  }
}

void LeaderWatcher::Update(const LeaderTerm& term) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (term.address == current_.address && term.epoch == current_.epoch) return;
    // A reading older than the term already known (a resync racing the watch) changes nothing.
    if (term.epoch != 0 && term.epoch < current_.epoch) return;
    current_ = term;
  }
  if (on_change_) on_change_(term);
}

}  // namespace qor::zvo::engine::ha
