// probe_api.cpp: the C interface of the recording stand-in (see probe_api.h).
#include "probe_api.h"

#include <zvo/zelvo_store.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "probe_state.h"

using zvo_probe::State;

namespace {

template <typename T>
const char* kind_of() {
  if constexpr (std::is_array_v<T>) return "text";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else static_assert(sizeof(T) == 0, "member kind not described");
}

// Every member of each record, the store's own included, in record order.
#define ZVO_PROBE_LOCAL_MEMBERS(X)                                                              \
  X(record_magic) X(record_size) X(meta_service_url) X(config_store_url) X(backend_id)         \
  X(log_level) X(world_size) X(protocol) X(xnet_url) X(dram_size) X(hbm_size)                  \
  X(max_dram_size) X(max_hbm_size) X(client_retry_milliseconds) X(client_timeout_seconds)      \
  X(read_thread_pool_size) X(write_thread_pool_size) X(aggregate_io) X(aggregate_num)          \
  X(tls_enable) X(tls_ca_path) X(tls_ca_crl_path) X(tls_cert_path) X(tls_key_path)             \
  X(tls_key_pass_path) X(tls_package_path) X(tls_decrypter_path) X(config_store_tls_enable)    \
  X(config_store_tls_ca_path) X(config_store_tls_ca_crl_path) X(config_store_tls_cert_path)    \
  X(config_store_tls_key_path) X(config_store_tls_key_pass_path)                               \
  X(config_store_tls_package_path) X(config_store_tls_decrypter_path) X(xnet_tls_enable)       \
  X(xnet_tls_ca_path) X(xnet_tls_ca_crl_path) X(xnet_tls_cert_path) X(xnet_tls_key_path)       \
  X(xnet_tls_key_pass_path) X(xnet_tls_decrypter_path)

#define ZVO_PROBE_META_MEMBERS(X)                                                               \
  X(record_magic) X(record_size) X(meta_service_url) X(config_store_url) X(metrics_url)        \
  X(ha_enable) X(backup_enable) X(log_level) X(log_path) X(log_rotation_file_size)             \
  X(log_rotation_file_count) X(log_output_target) X(evict_threshold_high)                      \
  X(evict_threshold_low) X(lease_ttl_ms) X(tls_enable) X(tls_ca_path) X(tls_ca_crl_path)       \
  X(tls_cert_path) X(tls_key_path) X(tls_key_pass_path) X(tls_package_path)                    \
  X(tls_decrypter_path) X(config_store_tls_enable) X(config_store_tls_ca_path)                 \
  X(config_store_tls_ca_crl_path) X(config_store_tls_cert_path) X(config_store_tls_key_path)   \
  X(config_store_tls_key_pass_path) X(config_store_tls_package_path)                           \
  X(config_store_tls_decrypter_path) X(stats_interval_ms) X(alloc_reclaim_ms)                  \
  X(kv_events_enable) X(kv_events_endpoint) X(kv_events_model_name) X(kv_events_tenant_id)     \
  X(kv_events_block_size) X(kv_events_queue_capacity) X(kv_events_hash_as_int)                 \
  X(duty_period_ms)

template <typename Record>
struct LayoutWriter {
  std::string json = "[";
  template <typename Member>
  void add(const char* name, size_t offset) {
    if (json.size() > 1) json.push_back(',');
    json += std::string("{\"name\":\"") + name + "\",\"offset\":" + std::to_string(offset) +
            ",\"size\":" + std::to_string(sizeof(Member)) + ",\"kind\":\"" + kind_of<Member>() +
            "\"}";
  }
};

#define ZVO_PROBE_ADD(member) \
  w.template add<decltype(Record::member)>(#member, offsetof(Record, member));

std::string local_layout() {
  using Record = local_config;
  LayoutWriter<Record> w;
  ZVO_PROBE_LOCAL_MEMBERS(ZVO_PROBE_ADD)
  return w.json + "]";
}

std::string meta_layout() {
  using Record = zvo_meta_service_config_t;
  LayoutWriter<Record> w;
  ZVO_PROBE_META_MEMBERS(ZVO_PROBE_ADD)
  return w.json + "]";
}

#undef ZVO_PROBE_ADD

thread_local std::string returned_text;

}  // namespace

extern "C" {

void zvo_probe_reset(void) { State::get().reset(); }

const char* zvo_probe_calls(void) {
  returned_text = State::get().calls();
  return returned_text.c_str();
}

const char* zvo_probe_layout(const char* record) {
  std::string which = record ? record : "";
  if (which == "local_config") {
    returned_text = local_layout();
  } else if (which == "meta_config") {
    returned_text = meta_layout();
  } else {
    return nullptr;
  }
  return returned_text.c_str();
}

void zvo_probe_script_status(const char* op, int32_t status) {
  auto lk = State::get().lock();
  State::get().script(op).status = status;
}

void zvo_probe_script_i32s(const char* op, const int32_t* values, size_t count) {
  auto lk = State::get().lock();
  State::get().script(op).i32s = std::vector<int32_t>(values, values + count);
}

void zvo_probe_script_u64s(const char* op, const uint64_t* values, size_t count) {
  auto lk = State::get().lock();
  State::get().script(op).u64s = std::vector<uint64_t>(values, values + count);
}

void zvo_probe_script_key_info(const char* op, uint64_t size, uint32_t blob_num,
                               const int32_t* loc, size_t loc_count, const int32_t* type,
                               size_t type_count, const uint64_t* gva, size_t gva_count) {
  zvo_probe::ScriptedKeyInfo k;
  k.size = size;
  k.blob_num = blob_num;
  k.loc.assign(loc, loc + loc_count);
  k.type.assign(type, type + type_count);
  k.gva.assign(gva, gva + gva_count);
  auto lk = State::get().lock();
  auto& infos = State::get().script(op).key_infos;
  if (!infos) infos.emplace();
  infos->push_back(std::move(k));
}

void zvo_probe_script_block(const char* op, int present, const char* data, size_t data_len,
                            uint64_t claimed_len) {
  zvo_probe::ScriptedBlock b;
  b.present = present != 0;
  if (data) b.data.assign(data, data_len);
  b.len = claimed_len;
  auto lk = State::get().lock();
  auto& blocks = State::get().script(op).blocks;
  if (!blocks) blocks.emplace();
  blocks->push_back(std::move(b));
}

void zvo_probe_script_empty(const char* op) {
  auto lk = State::get().lock();
  auto& s = State::get().script(op);
  s.i32s.emplace();
  s.u64s.emplace();
  s.key_infos.emplace();
  s.blocks.emplace();
}

void zvo_probe_script_service_id(int write, uint32_t id) {
  auto lk = State::get().lock();
  State::get().service_id_written = write != 0;
  State::get().service_id = id;
}

void zvo_probe_throw(const char* op, const char* kind, const char* message) {
  auto lk = State::get().lock();
  State::get().script(op).thrown = zvo_probe::Thrown{kind ? kind : "", message ? message : ""};
}

void zvo_probe_block(const char* op) { State::get().block(op); }

int zvo_probe_wait_entered(const char* op, int timeout_ms) {
  return State::get().wait_entered(op, timeout_ms) ? 1 : 0;
}

void zvo_probe_release(const char* op) { State::get().release(op); }

void zvo_probe_handle_counts(uint64_t* constructed, uint64_t* destroyed) {
  State::get().handle_counts(constructed, destroyed);
}

void zvo_probe_tracer(int enabled) { g_tracer.enabled.store(enabled != 0); }

void zvo_probe_blocks(uint64_t* handed, uint64_t* freed) {
  State::get().block_counts(handed, freed);
}

}  // extern "C"
