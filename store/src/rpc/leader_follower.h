// leader_follower.h: which of the standby meta services leads, as a client sees it: the address
// and term epoch the leader publishes on the config store, read once and then watched.
//
// A client follows the leader by itself: when its session with the service breaks (the leader
// stopped serving, or died), it joins whichever service leads now (remote_session.cpp), and it
// never joins a service of an older term than one it has seen. Thread-safe.
#ifndef ZVO_STORE_RPC_LEADER_FOLLOWER_H
#define ZVO_STORE_RPC_LEADER_FOLLOWER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "remote_options.h"

namespace qor::zvo::engine {

namespace ha {
class EtcdClient;
class LeaderWatcher;
}  // namespace ha

class LeaderFollower {
 public:
  // Opens the config store `options` name and reads who leads, trying until `wait` has passed;
  // null with the reason in `why` when its settings are unusable or it never answered.
  static std::unique_ptr<LeaderFollower> Start(const RemoteOptions& options,
                                               std::chrono::milliseconds wait, std::string* why);
  ~LeaderFollower();

  // The leader now: its service address (HOST:PORT) and its term's epoch; waits up to `wait`
  // for one to be named. False when none is.
  bool Leader(std::chrono::milliseconds wait, std::string* address, uint64_t* epoch);
  // How often the leader changed so far (a count to compare with a later one).
  uint64_t changes();

 private:
  LeaderFollower() = default;

  std::shared_ptr<ha::EtcdClient> client_;
  std::unique_ptr<ha::LeaderWatcher> watcher_;
  std::mutex mutex_;  // pairs with changed_
  std::condition_variable changed_;
  uint64_t changes_ = 0;  // guarded by mutex_: how often the watcher saw the leader change
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_LEADER_FOLLOWER_H
