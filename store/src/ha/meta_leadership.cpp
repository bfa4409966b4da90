// meta_leadership.cpp: a meta service's settings and campaign among standbys (see
// meta_leadership.h).
#include "ha/meta_leadership.h"

#include "ha/config_store_url.h"
#include "ha/follow_secret.h"
#include "logging.h"
#include "store_url.h"

namespace qor::zvo::engine::ha {

bool ReadHaSettings(const zvo_meta_service_config_t& config, const std::string& served_url,
                    HaSettings* settings, std::string* why) {
  HaSettings read;
  read.enabled = config.ha_enable;
  read.store.url = RecordText(config.config_store_url);
  read.store.tls = config.config_store_tls_enable;
  read.store.tls_paths = {RecordText(config.config_store_tls_ca_path),
                          RecordText(config.config_store_tls_ca_crl_path),
                          RecordText(config.config_store_tls_cert_path),
                          RecordText(config.config_store_tls_key_path),
                          RecordText(config.config_store_tls_key_pass_path),
                          RecordText(config.config_store_tls_decrypter_path)};
  read.address = served_url;
  if (!read.enabled) {
    *settings = std::move(read);
    return true;
  }
  std::vector<std::string> endpoints;
  if (read.store.url.empty()) {
    *why = "ha_enable needs a config_store_url (etcd://HOST:PORT[,HOST:PORT...])";
    return false;
  }
  if (!ParseConfigStoreUrl(read.store.url, &endpoints, why)) return false;
  if (served_url.rfind("tcp://", 0) != 0) {
    *why = "ha_enable needs a meta_service_url of tcp://HOST:PORT, the address clients are sent "
           "to while this service leads";
    return false;
  }
  *settings = std::move(read);
  return true;
}

std::unique_ptr<MetaLeadership> MetaLeadership::Start(const HaSettings& settings,
                                                      std::function<void()> on_lost,
                                                      std::string* why) {
  std::shared_ptr<EtcdClient> client = EtcdClient::Open(settings.store, why);
  if (!client) return nullptr;
  ElectionOptions options;
  options.key = kMetaLeaderKey;
  options.address = settings.address;
  options.ttl_s = kMetaLeaseTtlS;
  options.on_elected = [](const LeaderTerm& term) {
    ServiceLogger().info("meta service elected leader (epoch {})", term.epoch);
  };
  options.on_step_down = [on_lost = std::move(on_lost)](const LeaderTerm& term,
                                                        const std::string& reason) {
    ServiceLogger().warn("meta service steps down as leader (epoch {}): {}", term.epoch, reason);
    if (reason != kResigned && on_lost) on_lost();
  };
  std::unique_ptr<LeaderElection> election =
      LeaderElection::Create(client, std::move(options), why);
  if (!election) return nullptr;
  election->Start();
  return std::unique_ptr<MetaLeadership>(
      new MetaLeadership(std::move(client), std::move(election)));
}

bool MetaLeadership::CurrentLeader(LeaderTerm* term, std::string* why) const {
  KeyValue kv;
  bool found = false;
  if (!client_->Get(kMetaLeaderKey, &kv, &found, why)) return false;
  *term = found ? LeaderTerm{kv.value, kv.create_revision} : LeaderTerm{};
  return true;
}

bool MetaLeadership::PublishFollowSecret(const LeaderTerm& term, const std::string& secret,
                                         std::string* why) const {
  if (term.lease == 0) {
    *why = "not this service's term";
    return false;
  }
  return client_->Put(kFollowSecretKey, FollowSecretValue(term.epoch, secret), term.lease, why);
}

bool MetaLeadership::ReadFollowSecret(int64_t epoch, std::string* secret,
                                      std::string* why) const {
  KeyValue kv;
  bool found = false;
  if (!client_->Get(kFollowSecretKey, &kv, &found, why)) return false;
  if (!found || !ParseFollowSecretValue(kv.value, epoch, secret)) {
    *why = "the leader of epoch " + std::to_string(epoch) + " has published no follow secret";
    return false;
  }
  return true;
}

MetaLeadership::~MetaLeadership() { Stop(); }

}  // namespace qor::zvo::engine::ha
