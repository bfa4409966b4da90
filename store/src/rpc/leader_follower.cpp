// leader_follower.cpp: see leader_follower.h.
#include "rpc/leader_follower.h"

#include <thread>

#include "ha/etcd_client.h"
#include "ha/leader_election.h"
#include "ha/meta_leadership.h"

namespace qor::zvo::engine {

namespace {

// A leader publishes the URL it serves, tcp://HOST:PORT; clients dial HOST:PORT.
std::string Dialled(const std::string& published) {
  static const std::string kScheme = "tcp://";
  return published.compare(0, kScheme.size(), kScheme) == 0 ? published.substr(kScheme.size())
                                                            : std::string();
}

}  // namespace

std::unique_ptr<LeaderFollower> LeaderFollower::Start(const RemoteOptions& options,
                                                      std::chrono::milliseconds wait,
                                                      std::string* why) {
  ha::EtcdOptions store;
  store.url = options.config_store_url;
  store.tls = options.config_store_tls;
  store.tls_paths = {options.config_store_ca,  options.config_store_crl,
                     options.config_store_cert, options.config_store_key,
                     options.config_store_key_pass, options.config_store_decrypter};
  std::unique_ptr<LeaderFollower> follower(new LeaderFollower());
  follower->client_ = ha::EtcdClient::Open(store, why);
  if (!follower->client_) return nullptr;
  LeaderFollower* self = follower.get();
  follower->watcher_ = std::make_unique<ha::LeaderWatcher>(
      follower->client_, ha::kMetaLeaderKey, [self](const ha::LeaderTerm&) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->changes_;
        self->changed_.notify_all();
      });
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!follower->watcher_->Start(why)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      *why = "the config store " + options.config_store_url + " did not answer: " + *why;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return follower;
}

LeaderFollower::~LeaderFollower() {
  if (watcher_) watcher_->Stop();
}

uint64_t LeaderFollower::changes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

bool LeaderFollower::Leader(std::chrono::milliseconds wait, std::string* address,
                            uint64_t* epoch) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen = changes_;
    }
    // Read without mutex_: the watcher calls back under a lock of its own.
    const ha::LeaderTerm term = watcher_->Current();
    const std::string dialled = Dialled(term.address);
    if (term.epoch > 0 && !dialled.empty()) {
      *address = dialled;
      *epoch = static_cast<uint64_t>(term.epoch);
      return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) return false;
  }
}

}  // namespace qor::zvo::engine
