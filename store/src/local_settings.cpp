// local_settings.cpp: checking a handle's local_config (see local_settings.h).
#include "local_settings.h"

#include <algorithm>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "ha/config_store_url.h"
#include "logging.h"
#include "size_parse.h"
#include "store_url.h"

namespace qor::zvo::engine {
namespace {

bool ParseSizeMember(const char* name, const std::string& text, uint64_t fallback,
                     uint64_t* bytes, std::string* why) {
  if (text.empty()) {
    *bytes = fallback;
    return true;
  }
  std::string reason;
  if (!ParseSize(text, bytes, &reason)) {
    *why = std::string(name) + ": " + reason;
    return false;
  }
  return true;
}

constexpr const char* kProtocols[] = {"host_rdma",   "host_lumo",   "host_tcp",
                                      "host_shm",    "device_rdma", "device_lumo",
                                      "device_lume", "device_sdma"};

}  // namespace

int32_t ParseLocalConfig(const local_config& config, LocalSettings* settings, std::string* why) {
  if (config.record_magic != ZVO_LOCAL_CONFIG_MAGIC || config.record_size != sizeof(local_config)) {
    *why = "the local configuration record has another layout (magic " +
           std::to_string(config.record_magic) + ", size " + std::to_string(config.record_size) +
           ")";
    return ZVO_EINVAL;
  }
  LocalSettings parsed;
  const std::string url = RecordText(config.meta_service_url);
  if (!url.empty()) {
    StoreUrl checked;
    if (!ParseStoreUrl(url, &checked, why)) return ZVO_EINVAL;
    parsed.meta_url = url;
  }
  // A client of standby meta services follows the leader the config store names; the
  // meta_service_url, which it does not need, must not name a store of this process instead.
  const std::string config_store = RecordText(config.config_store_url);
  if (!config_store.empty()) {
    std::vector<std::string> endpoints;
    if (!ha::ParseConfigStoreUrl(config_store, &endpoints, why)) {
      *why = "config_store_url: " + *why;
      return ZVO_EINVAL;
    }
    if (!url.empty() && url.rfind("tcp://", 0) != 0) {
      *why = "config_store_url names standby meta services to follow, but meta_service_url '" +
             url + "' names another store (leave it empty, or give a tcp:// URL)";
      return ZVO_EINVAL;
    }
    parsed.meta_url = config_store;  // OpenMeta follows the leader it names
  }
  if (!ParseSizeMember("dram_size", RecordText(config.dram_size), parsed.dram_bytes,
                       &parsed.dram_bytes, why) ||
      !ParseSizeMember("hbm_size", RecordText(config.hbm_size), parsed.hbm_bytes, &parsed.hbm_bytes,
                       why) ||
      !ParseSizeMember("max_dram_size", RecordText(config.max_dram_size), 0, &parsed.max_dram_bytes,
                       why) ||
      !ParseSizeMember("max_hbm_size", RecordText(config.max_hbm_size), 0, &parsed.max_hbm_bytes,
                       why)) {
    return ZVO_EINVAL;
  }
  if (parsed.max_dram_bytes != 0 && parsed.dram_bytes > parsed.max_dram_bytes) {
    *why = "dram_size is above max_dram_size";
    return ZVO_EINVAL;
  }
  if (parsed.max_hbm_bytes != 0 && parsed.hbm_bytes > parsed.max_hbm_bytes) {
    *why = "hbm_size is above max_hbm_size";
    return ZVO_EINVAL;
  }
  parsed.backend_id = RecordText(config.backend_id);
  parsed.protocol = RecordText(config.protocol);
  if (!parsed.protocol.empty()) {
    bool known = false;
    for (const char* protocol : kProtocols) known = known || parsed.protocol == protocol;
    if (!known) {
      *why = "protocol '" + parsed.protocol + "' is not one of host_rdma, host_lumo, host_tcp, "
             "host_shm, device_rdma, device_lumo, device_lume, device_sdma";
      return ZVO_EINVAL;
    }
  }
  for (const auto& [name, value, into] :
       {std::tuple{"read_thread_pool_size", config.read_thread_pool_size, &parsed.read_threads},
        std::tuple{"write_thread_pool_size", config.write_thread_pool_size,
                   &parsed.write_threads}}) {
    if (value > kMaxCopyThreads) {
      *why = std::string(name) + " " + std::to_string(value) + " is more than " +
             std::to_string(kMaxCopyThreads) + " threads";
      return ZVO_EINVAL;
    }
    *into = value == 0 ? 1 : value;
  }
  // aggregate_num 0 is taken as 1, as the thread counts are: each read alone.
  parsed.aggregate_blocks = config.aggregate_io ? std::max<uint32_t>(config.aggregate_num, 1) : 1;
  RemoteOptions& remote = parsed.remote;
  remote.retry_ms = config.client_retry_milliseconds;
  remote.timeout_s = config.client_timeout_seconds;
  remote.max_dram_bytes = parsed.max_dram_bytes;
  remote.protocol = parsed.protocol;
  remote.xnet_url = RecordText(config.xnet_url);
  remote.xnet_tls = config.xnet_tls_enable;
  remote.tls = config.tls_enable;
  remote.tls_ca = RecordText(config.tls_ca_path);
  remote.tls_crl = RecordText(config.tls_ca_crl_path);
  remote.tls_cert = RecordText(config.tls_cert_path);
  remote.tls_key = RecordText(config.tls_key_path);
  remote.tls_key_pass = RecordText(config.tls_key_pass_path);
  remote.tls_decrypter = RecordText(config.tls_decrypter_path);
  remote.config_store_url = config_store;
  remote.config_store_tls = config.config_store_tls_enable;
  remote.config_store_ca = RecordText(config.config_store_tls_ca_path);
  remote.config_store_crl = RecordText(config.config_store_tls_ca_crl_path);
  remote.config_store_cert = RecordText(config.config_store_tls_cert_path);
  remote.config_store_key = RecordText(config.config_store_tls_key_path);
  remote.config_store_key_pass = RecordText(config.config_store_tls_key_pass_path);
  remote.config_store_decrypter = RecordText(config.config_store_tls_decrypter_path);
  const std::string level = RecordText(config.log_level);
  if (!level.empty()) {
    if (!ParseLogLevel(level, &parsed.log_level)) {
      *why = "log_level '" + level + "' is not one of debug, info, warn, error";
      return ZVO_EINVAL;
    }
    parsed.has_log_level = true;
  }
  *settings = std::move(parsed);
  return ZVO_OK;
}

}  // namespace qor::zvo::engine
