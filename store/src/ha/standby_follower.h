// standby_follower.h: a standby meta service following the leader's changes (backup_enable).
//
// While it stands by, the service asks the config store who leads, reads that leader's follow
// secret (ha/follow_secret.h) with its own config-store credentials, and opens the leader's
// change stream (meta.proto, Follow) over the leader's own service address, with its TLS
// certificate when TLS is on, as clients do. Every batch goes into the mirror
// (ha/change_mirror.h). A stream that breaks, shows a gap or names an older term than one seen
// is dropped, and the follower starts again with a new snapshot after a short pause.
//
// Fault model: a leader that dies or pauses past the channel's keepalive ends the stream (the
// mirror keeps the last complete state, which is what a successor inherits); a leader that
// resumes after a successor was elected has an older term, which the mirror refuses; a link that
// stalls one way ends the stream within the keepalive timeout. Nothing here blocks the service's
// standby loop: Stop cancels the stream and joins within a config-store call timeout.
#ifndef ZVO_STORE_HA_STANDBY_FOLLOWER_H
#define ZVO_STORE_HA_STANDBY_FOLLOWER_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ha/change_mirror.h"
#include "ha/meta_leadership.h"
#include "rpc/tls_files.h"

namespace grpc {
class ClientContext;
}

namespace qor::zvo::engine::ha {

struct FollowerSettings {
  std::string own_address;  // this service's published tcp:// address: it never follows itself
  bool tls = false;         // present this service's certificate (tls_paths) to the leader
  TlsPaths tls_paths;
};

class StandbyFollower {
 public:
  // Starts following on a thread of its own; nullptr with the reason in `why` when the TLS
  // files cannot be used.
  static std::unique_ptr<StandbyFollower> Start(std::shared_ptr<const MetaLeadership> leadership,
                                                FollowerSettings settings,
                                                std::shared_ptr<ChangeMirror> mirror,
                                                std::string* why);
  ~StandbyFollower();  // Stop()
  // Ends the stream and joins the thread; idempotent.
  void Stop();

  StandbyFollower(std::shared_ptr<const MetaLeadership> leadership, FollowerSettings settings,
                  std::shared_ptr<ChangeMirror> mirror);

 private:
  void Run();
  // One stream from the leader of `term` until it ends; `seen_term` is the newest term taken.
  // False when the leader refused this follower.
  bool FollowOnce(const LeaderTerm& term, const std::string& secret, uint64_t* seen_term);
  // At debug level, at most once per kProgressPeriodMs and only when they changed: the
  // mirror's figures (objects, leased), so an operator (or a test) sees the standby keep up.
  void LogProgress(const LeaderTerm& term);
  static constexpr uint64_t kProgressPeriodMs = 1000;
  // Sleeps up to `pause` unless stopped; false once stopped.
  bool Pause(std::chrono::milliseconds pause);

  const std::shared_ptr<const MetaLeadership> leadership_;
  const FollowerSettings settings_;
  const std::shared_ptr<ChangeMirror> mirror_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                   // guarded by mutex_
  grpc::ClientContext* context_ = nullptr;  // guarded by mutex_: the open stream's, to cancel it
  std::string last_refusal_;                // used by the follower's thread only
  uint64_t next_progress_ms_ = 0;           // used by the follower's thread only
  ChangeMirror::Figures last_progress_;     // used by the follower's thread only
  std::thread thread_;
};

}  // namespace qor::zvo::engine::ha

#endif  // ZVO_STORE_HA_STANDBY_FOLLOWER_H
