// bind_configs.cpp: LocalConfig and MetaConfig, the Python faces of the two plain configuration
// records. Each class is one table of rows; the rows' order is the Python property order.
#include <zvo/zelvo_store.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "bindings.h"
#include "config_text.h"

namespace py = pybind11;

namespace zvo_py {

// A log rotation size in megabytes whose byte count fits the record's signed 32-bit member.
struct rotation_megabytes {
  int32_t value;
};

}  // namespace zvo_py

namespace pybind11 {
namespace detail {

// Refusing out-of-range sizes in the caster makes them an ordinary argument error: the call ends
// before the setter runs, so the stored byte count is never touched.
template <>
struct type_caster<zvo_py::rotation_megabytes> {
  PYBIND11_TYPE_CASTER(zvo_py::rotation_megabytes, make_caster<int32_t>::name);

  static constexpr int32_t kMin = INT32_MIN / (1 << 20);  // -2048
  static constexpr int32_t kMax = INT32_MAX / (1 << 20);  // 2047

  bool load(handle src, bool convert) {
    make_caster<int32_t> megabytes;
    if (!megabytes.load(src, convert)) return false;
    const int32_t mb = cast_op<int32_t>(megabytes);
    if (mb < kMin || mb > kMax) return false;
    value.value = mb;
    return true;
  }

  static handle cast(zvo_py::rotation_megabytes src, return_value_policy, handle) {
    return PyLong_FromLong(src.value);
  }
};

}  // namespace detail
}  // namespace pybind11

namespace zvo_py {
namespace {

// LocalConfig: the class 9/5, everything else 13/9.
#define ZVO_LDOC(text) ZVO_DOC(ZVO_SP13, text, ZVO_SP9)
// MetaConfig: the class 12/8, the usual 20/16.
#define ZVO_MDOC(text) ZVO_DOC(ZVO_SP20, text, ZVO_SP16)

constexpr const char* kToStringDoc =
    ZVO_DOC(ZVO_SP13, "Returns a string representation of all member variables.", ZVO_SP9);

// ---- MetaConfig codecs ---------------------------------------------------------------------

std::string upper_bytes(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Any text selects a level; what matches none of the four names is info.
struct log_level_codec {
  using argument = const std::string&;
  static const char* get(int32_t code) {
    switch (code) {
      case ZVO_LOG_DEBUG: return "debug";
      case ZVO_LOG_WARN: return "warn";
      case ZVO_LOG_ERROR: return "error";
      default: return "info";
    }
  }
  static void set(int32_t& code, const std::string& value) {
    static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    const std::string upper = upper_bytes(value);
    code = ZVO_LOG_INFO;
    for (int32_t i = 0; i < 4; ++i) {
      if (upper == kNames[i]) {
        code = i;
        break;
      }
    }
  }
};

// Any text selects a target; only the words screen and both are recognised, the rest is file.
struct log_target_codec {
  using argument = const std::string&;
  static const char* get(int32_t code) {
    switch (code) {
      case ZVO_LOG_TARGET_SCREEN: return "screen";
      case ZVO_LOG_TARGET_BOTH: return "both";
      default: return "file";
    }
  }
  static void set(int32_t& code, const std::string& value) {
    const std::string upper = upper_bytes(value);
    if (upper == "SCREEN") {
      code = ZVO_LOG_TARGET_SCREEN;
    } else if (upper == "BOTH") {
      code = ZVO_LOG_TARGET_BOTH;
    } else {
      code = ZVO_LOG_TARGET_FILE;
    }
  }
};

// Stored in bytes, shown in whole megabytes (truncated toward zero).
struct megabytes_codec {
  static constexpr int32_t kMegabyte = 1 << 20;
  using argument = rotation_megabytes;
  static int32_t get(int32_t bytes) { return bytes / kMegabyte; }
  static void set(int32_t& bytes, rotation_megabytes mb) { bytes = mb.value * kMegabyte; }
};

// ---- LocalConfig ---------------------------------------------------------------------------

void bind_local_config(py::module_& m) {
  using C = local_config;
  py::class_<C> cls(m, "LocalConfig", ZVO_DOC(ZVO_SP9, "Local configuration for zelvo client.", ZVO_SP5));
  cls.def(py::init([] { return create_default_local_config(); }),
          ZVO_LDOC("Default constructor. Initializes with default values."));
  def_properties(
      cls,
      row("meta_service_url", &C::meta_service_url, ZVO_LDOC("Meta service start-up url.")),
      row("config_store_url", &C::config_store_url, ZVO_LDOC("Config store url.")),
      row("backend_id", &C::backend_id, ZVO_LDOC("Backend identity for kv_event, e.g. pod IP.")),
      row("log_level", &C::log_level, ZVO_LDOC("Log level: debug, info, warn, error.")),
      row("world_size", &C::world_size, ZVO_LDOC("The maximum supported rank count.")),
      row("protocol", &C::protocol,
          ZVO_LDOC("Data transfer protocol: host_rdma, host_lumo, host_tcp, host_shm, "
                   "device_rdma, device_lumo,\n" ZVO_SP13 "device_lume, device_sdma.")),
      row("xnet_url", &C::xnet_url, ZVO_LDOC("XNET URL for RDMA network.")),
      row("dram_size", &C::dram_size,
          ZVO_LDOC("DRAM space usage, supports formats like 1GB, 2MB, etc.")),
      row("hbm_size", &C::hbm_size, ZVO_LDOC("HBM space usage.")),
      row("max_dram_size", &C::max_dram_size,
          ZVO_LDOC("The MAX size of dram_size in all local processes.")),
      row("max_hbm_size", &C::max_hbm_size,
          ZVO_LDOC("The MAX size of hbm_size in all local processes.")),
      row("client_retry_milliseconds", &C::client_retry_milliseconds,
          ZVO_LDOC("The total retry duration when client requests meta service.")),
      row("client_timeout_seconds", &C::client_timeout_seconds,
          ZVO_LDOC("Client request timeout in seconds.")),
      row("read_thread_pool_size", &C::read_thread_pool_size, ZVO_LDOC("Read thread pool size.")),
      row("write_thread_pool_size", &C::write_thread_pool_size,
          ZVO_LDOC("Write thread pool size.")),
      row("aggregate_io", &C::aggregate_io, ZVO_LDOC("Enable read/write aggregate.")),
      row("aggregate_num", &C::aggregate_num, ZVO_LDOC("Aggregate number.")),
      row("tls_enable", &C::tls_enable, ZVO_LDOC("Enable TLS for metaservice.")),
      row("tls_ca_path", &C::tls_ca_path, ZVO_LDOC("TLS CA certificate path.")),
      row("tls_ca_crl_path", &C::tls_ca_crl_path, ZVO_LDOC("TLS CA CRL path.")),
      row("tls_cert_path", &C::tls_cert_path, ZVO_LDOC("TLS certificate path.")),
      row("tls_key_path", &C::tls_key_path, ZVO_LDOC("TLS key path.")),
      row("tls_key_pass_path", &C::tls_key_pass_path, ZVO_LDOC("TLS key passphrase path.")),
      row("tls_package_path", &C::tls_package_path, ZVO_LDOC("TLS package path.")),
      row("tls_decrypter_path", &C::tls_decrypter_path, ZVO_LDOC("TLS decrypter library path.")),
      row("config_store_tls_enable", &C::config_store_tls_enable,
          ZVO_LDOC("Enable TLS for config_store.")),
      row("config_store_tls_ca_path", &C::config_store_tls_ca_path,
          ZVO_LDOC("Config store TLS CA certificate path.")),
      row("config_store_tls_ca_crl_path", &C::config_store_tls_ca_crl_path,
          ZVO_LDOC("Config store TLS CA CRL path.")),
      row("config_store_tls_cert_path", &C::config_store_tls_cert_path,
          ZVO_LDOC("Config store TLS certificate path.")),
      row("config_store_tls_key_path", &C::config_store_tls_key_path,
          ZVO_LDOC("Config store TLS key path.")),
      row("config_store_tls_key_pass_path", &C::config_store_tls_key_pass_path,
          ZVO_LDOC("Config store TLS key passphrase path.")),
      row("config_store_tls_package_path", &C::config_store_tls_package_path,
          ZVO_LDOC("Config store TLS package path.")),
      row("config_store_tls_decrypter_path", &C::config_store_tls_decrypter_path,
          ZVO_LDOC("Config store TLS decrypter library path.")),
      row("xnet_tls_enable", &C::xnet_tls_enable, ZVO_LDOC("Enable TLS for XNET.")),
      row("xnet_tls_ca_path", &C::xnet_tls_ca_path, ZVO_LDOC("XNET TLS CA certificate path.")),
      row("xnet_tls_ca_crl_path", &C::xnet_tls_ca_crl_path, ZVO_LDOC("XNET TLS CA CRL path.")),
      row("xnet_tls_cert_path", &C::xnet_tls_cert_path, ZVO_LDOC("XNET TLS certificate path.")),
      row("xnet_tls_key_path", &C::xnet_tls_key_path, ZVO_LDOC("XNET TLS key path.")),
      row("xnet_tls_key_pass_path", &C::xnet_tls_key_pass_path,
          ZVO_LDOC("XNET TLS key passphrase path.")),
      row("xnet_tls_decrypter_path", &C::xnet_tls_decrypter_path,
          ZVO_LDOC("XNET TLS decrypter library path.")));
  auto text_form = [](const C& config) { return decode_text(local_config_to_string(config)); };
  cls.def("str", text_form, kToStringDoc);
  cls.def("__str__", text_form, kToStringDoc);
  cls.def("__repr__", text_form, kToStringDoc);
}

// ---- MetaConfig ----------------------------------------------------------------------------

void bind_meta_config(py::module_& m) {
  using C = zvo_meta_service_config_t;
  py::class_<C> cls(m, "MetaConfig", ZVO_DOC(ZVO_SP12, "Meta service configuration.", ZVO_SP8));
  cls.def(py::init([] { return create_default_meta_config(); }),
          ZVO_MDOC("Default constructor. Initializes with default values."));
  // Record order, except that the kv_events_ block follows lease_ttl_ms.
  def_properties(
      cls,
      row("meta_service_url", &C::meta_service_url, ZVO_MDOC("Meta service start-up url.")),
      row("config_store_url", &C::config_store_url, ZVO_MDOC("Config store url.")),
      row("metrics_url", &C::metrics_url, ZVO_MDOC("The metrics HTTP service url.")),
      row("ha_enable", &C::ha_enable,
          ZVO_DOC(ZVO_SP13, "Enable or disable high availability deployment.", ZVO_SP16)),
      row("backup_enable", &C::backup_enable,
          ZVO_DOC(ZVO_SP13, "Enable or disable meta service backup.", ZVO_SP12)),
      row_with<log_level_codec>("log_level", &C::log_level,
                                ZVO_MDOC("Log level: debug, info, warn, error.")),
      row("log_path", &C::log_path, ZVO_MDOC("Log directory path.")),
      row_with<megabytes_codec>("log_rotation_file_size", &C::log_rotation_file_size,
                                ZVO_MDOC("Log rotation file size in MB.")),
      row("log_rotation_file_count", &C::log_rotation_file_count,
          ZVO_MDOC("Log rotation file count.")),
      row_with<log_target_codec>(
          "log_output_target", &C::log_output_target,
          ZVO_MDOC("Log output target: screen (stdout only), file (rotating file only), both "
                   "(stdout + file).")),
      row("evict_threshold_high", &C::evict_threshold_high,
          ZVO_DOC(ZVO_SP16, "Eviction high threshold in percentage.", ZVO_SP16)),
      row("evict_threshold_low", &C::evict_threshold_low,
          ZVO_MDOC("Eviction low threshold in percentage.")),
      row("lease_ttl_ms", &C::lease_ttl_ms, ZVO_MDOC("Default read lease TTL in milliseconds.")),
      row("kv_events_enable", &C::kv_events_enable,
          ZVO_MDOC("Enable KV cache event publisher (default false).")),
      row("kv_events_hash_as_int", &C::kv_events_hash_as_int,
          ZVO_MDOC("Emit seq/block hash as low-64-bit int (true, default; aligns vLLM\n" ZVO_SP20
                   "VLLM_KV_EVENTS_USE_INT_BLOCK_HASHES) or full hex string (false).")),
      row("kv_events_endpoint", &C::kv_events_endpoint,
          ZVO_MDOC("ZMQ PUB bind endpoint for KV events, e.g. tcp://0.0.0.0:5557.")),
      row("kv_events_model_name", &C::kv_events_model_name,
          ZVO_MDOC("Model name tag for published KV events.")),
      row("kv_events_tenant_id", &C::kv_events_tenant_id,
          ZVO_MDOC("tenant_id for published KV events.")),
      row("kv_events_block_size", &C::kv_events_block_size,
          ZVO_MDOC("block_size for published KV events (0 = omit).")),
      row("kv_events_queue_capacity", &C::kv_events_queue_capacity,
          ZVO_MDOC("Bounded queue capacity for async KV event publishing.")),
      row("tls_enable", &C::tls_enable, ZVO_MDOC("Enable TLS for metaservice.")),
      row("tls_ca_path", &C::tls_ca_path, ZVO_MDOC("TLS CA certificate path.")),
      row("tls_ca_crl_path", &C::tls_ca_crl_path, ZVO_MDOC("TLS CA CRL path.")),
      row("tls_cert_path", &C::tls_cert_path,
          ZVO_DOC(ZVO_SP13, "TLS certificate path.", ZVO_SP16)),
      row("tls_key_path", &C::tls_key_path, ZVO_MDOC("TLS key path.")),
      row("tls_key_pass_path", &C::tls_key_pass_path,
          ZVO_DOC(ZVO_SP13, "TLS key passphrase path.", ZVO_SP16)),
      row("tls_package_path", &C::tls_package_path, ZVO_MDOC("TLS package path.")),
      row("tls_decrypter_path", &C::tls_decrypter_path, ZVO_MDOC("TLS decrypter library path.")),
      row("config_store_tls_enable", &C::config_store_tls_enable,
          ZVO_MDOC("Enable TLS for config store.")),
      row("config_store_tls_ca_path", &C::config_store_tls_ca_path,
          ZVO_MDOC("Config store TLS CA certificate path.")),
      row("config_store_tls_ca_crl_path", &C::config_store_tls_ca_crl_path,
          ZVO_MDOC("Config store TLS CA CRL path.")),
      row("config_store_tls_cert_path", &C::config_store_tls_cert_path,
          ZVO_MDOC("Config store TLS certificate path.")),
      row("config_store_tls_key_path", &C::config_store_tls_key_path,
          ZVO_MDOC("Config store TLS key path.")),
      row("config_store_tls_key_pass_path", &C::config_store_tls_key_pass_path,
          ZVO_MDOC("Config store TLS key passphrase path.")),
      row("config_store_tls_package_path", &C::config_store_tls_package_path,
          ZVO_MDOC("Config store TLS package path.")),
      row("config_store_tls_decrypter_path", &C::config_store_tls_decrypter_path,
          ZVO_MDOC("Config store TLS decrypter library path.")));
  auto text_form = [](const C& config) { return decode_text(meta_config_to_string(config)); };
  cls.def("str", text_form, kToStringDoc);
  cls.def("__str__", text_form, kToStringDoc);
  cls.def("__repr__", text_form, kToStringDoc);
}

}  // namespace

void bind_configs(py::module_& m) {
  bind_local_config(m);
  bind_meta_config(m);
}

}  // namespace zvo_py
