// meta_leadership.h: a meta service among standbys (ha_enable): the settings it reads from the
// meta configuration record, and its campaign on the config store.
//
// All meta services with the same config_store_url campaign for one election key; the winner
// publishes the address it serves (its meta_service_url, tcp://HOST:PORT) and serves; the others
// wait. A leader serves only while Leading() says so: its own deadline ends before its etcd
// lease can, so it has stopped before a standby can be elected.
#ifndef ZVO_STORE_HA_META_LEADERSHIP_H
#define ZVO_STORE_HA_META_LEADERSHIP_H

#include <zvo/zelvo_store.h>

#include <functional>
#include <memory>
#include <string>

#include "ha/etcd_client.h"
#include "ha/leader_election.h"

namespace qor::zvo::engine::ha {

// The election key, in the config store, of the meta services that share it.
inline constexpr char kMetaLeaderKey[] = "/zelvo/meta/leader";
// The TTL of a leader's lease: a dead leader's successor serves within about this long.
inline constexpr int64_t kMetaLeaseTtlS = 2;

struct HaSettings {
  bool enabled = false;
  EtcdOptions store;    // the config store (config_store_url, config_store_tls_*)
  std::string address;  // published for clients: the meta_service_url served
};

// Reads ha_enable and the config store members. With ha_enable, config_store_url must be a valid
// etcd:// URL and `served_url` a tcp://HOST:PORT (what clients are sent to); the TLS files are
// read when Start runs. False with the reason in `why` otherwise.
bool ReadHaSettings(const zvo_meta_service_config_t& config, const std::string& served_url,
                    HaSettings* settings, std::string* why);

class MetaLeadership {
 public:
  // Opens the config store and starts campaigning; nullptr with the reason in `why` when the
  // config store's settings (its TLS files) cannot be used. `on_lost` runs on the election's
  // thread as soon as a term ends other than by Stop (its deadline passed, or its lease is gone):
  // another service may be elected from then on, so what this one still owns must be let go.
  static std::unique_ptr<MetaLeadership> Start(const HaSettings& settings,
                                               std::function<void()> on_lost, std::string* why);
  ~MetaLeadership();  // Stop()

  // True while this service leads (see LeaderElection::Leading); its term in `term`.
  bool Leading(LeaderTerm* term = nullptr) const { return election_->Leading(term); }
  // Ends the campaign; a leader hands the key back so a standby takes over at once. Call once
  // the service no longer serves.
  void Stop() { election_->Stop(); }
  // Who leads now, as the config store says: one read, tried at each endpoint at most once
  // within the client's call timeout each (EtcdOptions::call_timeout), so it returns within
  // (endpoints) x call_timeout. The term in `term` (epoch 0: nobody); false with the reason in
  // `why` when no endpoint answered.
  bool CurrentLeader(LeaderTerm* term, std::string* why) const;

  // ---- the change stream's secret (ha/follow_secret.h) ----
  // Puts `secret` for this leader's `term` into the config store under the term's lease: false
  // with the reason in `why` when etcd did not take it.
  bool PublishFollowSecret(const LeaderTerm& term, const std::string& secret,
                           std::string* why) const;
  // The secret of the leader of term `epoch`: false with the reason in `why` when etcd did not
  // answer or holds none of that term (yet).
  bool ReadFollowSecret(int64_t epoch, std::string* secret, std::string* why) const;

 private:
  MetaLeadership(std::shared_ptr<EtcdClient> client, std::unique_ptr<LeaderElection> election)
      : client_(std::move(client)), election_(std::move(election)) {}
  const std::shared_ptr<EtcdClient> client_;
  std::unique_ptr<LeaderElection> election_;
};

}  // namespace qor::zvo::engine::ha

#endif  // ZVO_STORE_HA_META_LEADERSHIP_H
