// config_records.cpp: the defaults and the text forms of the two configuration records.
//
// The defaults let a newcomer run with no settings at all: an in-process store named
// "local://default" with a lazily reserved 256MB DRAM tier, no device tier, and a quiet client
// log. The text form is one "name=value" line per exposed member, in record order; the store's
// own members (record identity, background duty periods) are left out because no caller can set
// them through the bindings. Every text member here is a path, a URL, a name or a size; none
// holds a secret itself (the key passphrase members name files), so all of them are printed.
//
// Each record's exposed members are listed once below (an X-macro); the text form is generated
// from that list, so a member added to the record and to its list shows up in the text form
// without further edits.
#include <zvo/zelvo_store.h>

#include <cstring>
#include <string>

#include "log_names.h"
#include "store_url.h"

namespace {

// ---- member lists --------------------------------------------------------------------------
//
// X(kind, member) per exposed member, in record order. The kinds pick a formatter below.

// The TLS settings of the meta service and of the config store, alike in both records.
#define ZVO_SERVICE_TLS_MEMBERS(X)            \
  X(flag, tls_enable)                         \
  X(text, tls_ca_path)                        \
  X(text, tls_ca_crl_path)                    \
  X(text, tls_cert_path)                      \
  X(text, tls_key_path)                       \
  X(text, tls_key_pass_path)                  \
  X(text, tls_package_path)                   \
  X(text, tls_decrypter_path)                 \
  X(flag, config_store_tls_enable)            \
  X(text, config_store_tls_ca_path)           \
  X(text, config_store_tls_ca_crl_path)       \
  X(text, config_store_tls_cert_path)         \
  X(text, config_store_tls_key_path)          \
  X(text, config_store_tls_key_pass_path)     \
  X(text, config_store_tls_package_path)      \
  X(text, config_store_tls_decrypter_path)

#define ZVO_LOCAL_CONFIG_MEMBERS(X)           \
  X(text, meta_service_url)                   \
  X(text, config_store_url)                   \
  X(text, backend_id)                         \
  X(text, log_level)                          \
  X(number, world_size)                       \
  X(text, protocol)                           \
  X(text, xnet_url)                           \
  X(text, dram_size)                          \
  X(text, hbm_size)                           \
  X(text, max_dram_size)                      \
  X(text, max_hbm_size)                       \
  X(number, client_retry_milliseconds)        \
  X(number, client_timeout_seconds)           \
  X(number, read_thread_pool_size)            \
  X(number, write_thread_pool_size)           \
  X(flag, aggregate_io)                       \
  X(number, aggregate_num)                    \
  ZVO_SERVICE_TLS_MEMBERS(X)                  \
  X(flag, xnet_tls_enable)                    \
  X(text, xnet_tls_ca_path)                   \
  X(text, xnet_tls_ca_crl_path)               \
  X(text, xnet_tls_cert_path)                 \
  X(text, xnet_tls_key_path)                  \
  X(text, xnet_tls_key_pass_path)             \
  X(text, xnet_tls_decrypter_path)

#define ZVO_META_CONFIG_MEMBERS(X)            \
  X(text, meta_service_url)                   \
  X(text, config_store_url)                   \
  X(text, metrics_url)                        \
  X(flag, ha_enable)                          \
  X(flag, backup_enable)                      \
  X(level, log_level)                         \
  X(text, log_path)                           \
  X(number, log_rotation_file_size)           \
  X(number, log_rotation_file_count)          \
  X(target, log_output_target)                \
  X(number, evict_threshold_high)             \
  X(number, evict_threshold_low)              \
  X(number, lease_ttl_ms)                     \
  ZVO_SERVICE_TLS_MEMBERS(X)                  \
  X(flag, kv_events_enable)                   \
  X(text, kv_events_endpoint)                 \
  X(text, kv_events_model_name)               \
  X(text, kv_events_tenant_id)                \
  X(number, kv_events_block_size)             \
  X(number, kv_events_queue_capacity)         \
  X(flag, kv_events_hash_as_int)

// ---- formatters ----------------------------------------------------------------------------

void append_line(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += '=';
  out += value;
  out += '\n';
}

template <size_t N>
std::string format_text(const char (&member)[N]) {
  return qor::zvo::engine::RecordText(member);
}

template <typename Int>
std::string format_number(Int value) {
  return std::to_string(value);
}

std::string format_flag(bool value) { return value ? "true" : "false"; }

std::string format_level(int32_t code) {
  const char* name = qor::zvo::engine::LogLevelName(code);
  return name != nullptr ? name : "unknown(" + std::to_string(code) + ")";
}

std::string format_target(int32_t code) {
  const char* name = qor::zvo::engine::LogTargetName(code);
  return name != nullptr ? name : "unknown(" + std::to_string(code) + ")";
}

template <size_t N>
void set_text(char (&member)[N], const char* value) {
  std::memset(member, 0, N);
  std::strncpy(member, value, N - 1);
}

}  // namespace

local_config create_default_local_config() {
  local_config config{};  // zero-filled: every text empty, every flag off
  config.record_magic = ZVO_LOCAL_CONFIG_MAGIC;
  config.record_size = sizeof(local_config);
  set_text(config.meta_service_url, "local://default");
  // The client logs only what needs attention unless asked for more.
  set_text(config.log_level, "warn");
  config.world_size = 1;
  // The store lives in this process; shared host memory is the transfer path it really uses.
  set_text(config.protocol, "host_shm");
  set_text(config.dram_size, "256MB");
  set_text(config.hbm_size, "0");
  // 0: no cap beyond each handle's own tier size.
  set_text(config.max_dram_size, "0");
  set_text(config.max_hbm_size, "0");
  config.client_retry_milliseconds = 3000;
  config.client_timeout_seconds = 60;
  config.read_thread_pool_size = 4;
  config.write_thread_pool_size = 4;
  config.aggregate_io = false;
  config.aggregate_num = 16;
  return config;
}

std::string local_config_to_string(const local_config& config) {
  std::string out;
#define ZVO_APPEND_MEMBER(kind, member) \
  append_line(out, #member, format_##kind(config.member));
  ZVO_LOCAL_CONFIG_MEMBERS(ZVO_APPEND_MEMBER)
#undef ZVO_APPEND_MEMBER
  return out;
}

zvo_meta_service_config_t create_default_meta_config() {
  zvo_meta_service_config_t config{};
  config.record_magic = ZVO_META_CONFIG_MAGIC;
  config.record_size = sizeof(zvo_meta_service_config_t);
  set_text(config.meta_service_url, "local://default");
  config.log_level = ZVO_LOG_INFO;
  // An empty log path logs to standard output only.
  config.log_rotation_file_size = 20 * 1024 * 1024;
  config.log_rotation_file_count = 5;
  config.log_output_target = ZVO_LOG_TARGET_SCREEN;
  config.evict_threshold_high = 90;
  config.evict_threshold_low = 80;
  config.lease_ttl_ms = 5000;
  config.stats_interval_ms = 10000;
  config.alloc_reclaim_ms = 30000;
  config.kv_events_enable = false;
  config.kv_events_block_size = 0;
  config.kv_events_queue_capacity = 1024;
  config.kv_events_hash_as_int = true;
  config.duty_period_ms = 100;
  return config;
}

std::string meta_config_to_string(const zvo_meta_service_config_t& config) {
  std::string out;
#define ZVO_APPEND_MEMBER(kind, member) \
  append_line(out, #member, format_##kind(config.member));
  ZVO_META_CONFIG_MEMBERS(ZVO_APPEND_MEMBER)
#undef ZVO_APPEND_MEMBER
  return out;
}
