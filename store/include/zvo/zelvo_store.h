// zelvo_store.h: the interface of libzelvo_store, an embedded, memory-tiered key/value object
// store for large binary objects.
//
// Everything a client needs is declared here: the status codes, the copy directions and media,
// the byte-block descriptor, the replica policy and key placement records, the two plain
// configuration records with their default and text-form functions, the store handle, the meta
// service process and the tracing record. The engine behind these declarations lives in
// store/src; store/probe implements the same declarations (same soname) to record calls in tests.
//
// Rules every operation keeps:
//  * Status codes and per-key results are int32_t: 0 for success, a negative errno otherwise.
//  * A batch operation answers with one element per key, in key order.
//  * A block returned by Get/GetBatch was allocated with new[] and belongs to the caller.
//  * All operations of one handle may be called from many threads at once.
//  * Records passed by reference are only read, and only during the call.
#ifndef ZVO_ZELVO_STORE_H
#define ZVO_ZELVO_STORE_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

// ---- status codes --------------------------------------------------------------------------
//
// Negative errno values, so that os.strerror(-code) in Python names them.
//
//   code            value  meaning
//   ZVO_OK              0  success
//   ZVO_ENOENT         -2  no such key (or no such registered region)
//   ZVO_ENOMEM        -12  no room, even after evicting everything that may go
//   ZVO_EFAULT        -14  an address outside every registered region and live allocation, a
//                          global address whose block was freed since, unmapped memory
//   ZVO_EBUSY         -16  the object is leased or pinned and cannot be removed now
//   ZVO_EEXIST        -17  the key is already committed (objects are immutable)
//   ZVO_ENODEV        -19  no segment of the requested medium / unknown service id
//   ZVO_EINVAL        -22  an argument the store cannot use (sizes, direction, config text)
//   ZVO_ENOSYS        -38  operation not implemented by this build
//   ZVO_EPROTONOSUPPORT -93 a meta_service_url scheme this build does not serve
//   ZVO_EPROTO        -71  a meta service answered with something this build cannot use
//   ZVO_EADDRINUSE    -98  a meta service cannot listen on its address
//   ZVO_ESHUTDOWN    -108  the handle is not initialised, or already closed
//   ZVO_ETIMEDOUT    -110  the meta service did not answer within client_timeout_seconds
//   ZVO_ECONNREFUSED -111  no meta service answered within client_retry_milliseconds
//   ZVO_ENOTCONN     -107  the meta service is gone (the client rejoins once it is back)
//   ZVO_EACCES        -13  the meta service refused this client (TLS, credentials)
inline constexpr int32_t ZVO_OK = 0;
inline constexpr int32_t ZVO_ENOENT = -ENOENT;
inline constexpr int32_t ZVO_ENOMEM = -ENOMEM;
inline constexpr int32_t ZVO_EFAULT = -EFAULT;
inline constexpr int32_t ZVO_EBUSY = -EBUSY;
inline constexpr int32_t ZVO_EEXIST = -EEXIST;
inline constexpr int32_t ZVO_ENODEV = -ENODEV;
inline constexpr int32_t ZVO_EINVAL = -EINVAL;
inline constexpr int32_t ZVO_ENOSYS = -ENOSYS;
inline constexpr int32_t ZVO_EPROTONOSUPPORT = -EPROTONOSUPPORT;
inline constexpr int32_t ZVO_ESHUTDOWN = -ESHUTDOWN;
inline constexpr int32_t ZVO_EPROTO = -EPROTO;
inline constexpr int32_t ZVO_EADDRINUSE = -EADDRINUSE;
inline constexpr int32_t ZVO_ETIMEDOUT = -ETIMEDOUT;
inline constexpr int32_t ZVO_ECONNREFUSED = -ECONNREFUSED;
inline constexpr int32_t ZVO_ENOTCONN = -ENOTCONN;
inline constexpr int32_t ZVO_EACCES = -EACCES;

// ---- copy directions and media -------------------------------------------------------------

// Direction of a transfer between the store and caller memory. "Device" memory is accelerator
// memory; on a machine without one it is host memory standing in for it. Reads (GetInto*,
// BatchCopy from store) take 0 or 2; writes (PutFrom*, BatchCopy into store) take 1 or 3.
// A read given a write direction, or the reverse, answers ZVO_EINVAL.
enum xmem_bm_copy_type : int32_t {
  XMEM_BM_COPY_STORE_TO_DEVICE = 0,
  XMEM_BM_COPY_DEVICE_TO_STORE = 1,
  XMEM_BM_COPY_STORE_TO_HOST = 2,
  XMEM_BM_COPY_HOST_TO_STORE = 3,
};

// Storage medium (tier) of an allocation or a replica, as BatchAlloc takes it and KeyInfo
// reports it.
enum zvo_media : uint16_t {
  ZVO_MEDIA_DEVICE = 0,  // the hbm_size tier
  ZVO_MEDIA_DRAM = 1,    // the dram_size tier
};

// ---- byte-block descriptor -----------------------------------------------------------------

inline constexpr uint32_t ZVO_BUFFER_VERSION = 1;

// One block of bytes. Put/PutBatch read `len` bytes at `addr` during the call only; Get/GetBatch
// return a block allocated with new[] (or addr == nullptr for no data), owned by the caller.
struct zvo_buffer {
  void* addr = nullptr;
  uint32_t version = ZVO_BUFFER_VERSION;  // layout version of the descriptor; writers put 1
  uint32_t flags = 0;                     // reserved, 0
  uint32_t media = 0;                     // reserved, 0
  uint32_t reserved = 0;                  // reserved, 0
  uint64_t len = 0;                       // length of the block in bytes
};

// ---- configuration records -----------------------------------------------------------------
//
// Plain fixed-size records, copied as a whole by byte copy. Text members are NUL-terminated and
// hold at most capacity - 1 bytes. The leading members are the store's own: they identify the
// record's layout so that Setup can refuse a record built against another layout.

inline constexpr uint32_t ZVO_LOCAL_CONFIG_MAGIC = 0x5a4c4331;  // "ZLC1"
inline constexpr uint32_t ZVO_META_CONFIG_MAGIC = 0x5a4d4331;   // "ZMC1"

struct local_config {
  // store's own
  uint32_t record_magic;  // ZVO_LOCAL_CONFIG_MAGIC
  uint32_t record_size;   // sizeof(local_config)
  // exposed
  char meta_service_url[1024];  // local://NAME (default local://default)
  char config_store_url[1024];
  char backend_id[1024];
  char log_level[10];  // debug, info, warn, error
  uint32_t world_size;
  char protocol[64];
  char xnet_url[1024];
  char dram_size[64];  // 1GB, 512MB, 64KB or plain bytes
  char hbm_size[64];
  char max_dram_size[64];
  char max_hbm_size[64];
  uint32_t client_retry_milliseconds;
  uint32_t client_timeout_seconds;
  uint32_t read_thread_pool_size;
  uint32_t write_thread_pool_size;
  bool aggregate_io;
  uint32_t aggregate_num;
  bool tls_enable;
  char tls_ca_path[256];
  char tls_ca_crl_path[256];
  char tls_cert_path[256];
  char tls_key_path[256];
  char tls_key_pass_path[256];
  char tls_package_path[256];
  char tls_decrypter_path[256];
  bool config_store_tls_enable;
  char config_store_tls_ca_path[256];
  char config_store_tls_ca_crl_path[256];
  char config_store_tls_cert_path[256];
  char config_store_tls_key_path[256];
  char config_store_tls_key_pass_path[256];
  char config_store_tls_package_path[256];
  char config_store_tls_decrypter_path[256];
  bool xnet_tls_enable;
  char xnet_tls_ca_path[256];
  char xnet_tls_ca_crl_path[256];
  char xnet_tls_cert_path[256];
  char xnet_tls_key_path[256];
  char xnet_tls_key_pass_path[256];
  char xnet_tls_decrypter_path[256];
};

// Log level codes of zvo_meta_service_config_t::log_level.
enum zvo_log_level_code : int32_t {
  ZVO_LOG_DEBUG = 0,
  ZVO_LOG_INFO = 1,
  ZVO_LOG_WARN = 2,
  ZVO_LOG_ERROR = 3,
};

// Output target codes of zvo_meta_service_config_t::log_output_target.
enum zvo_log_target_code : int32_t {
  ZVO_LOG_TARGET_SCREEN = 0,
  ZVO_LOG_TARGET_FILE = 1,
  ZVO_LOG_TARGET_BOTH = 2,
};

typedef struct zvo_meta_service_config {
  // store's own
  uint32_t record_magic;  // ZVO_META_CONFIG_MAGIC
  uint32_t record_size;   // sizeof(zvo_meta_service_config_t)
  // exposed
  char meta_service_url[1024];
  char config_store_url[1024];
  char metrics_url[1024];
  bool ha_enable;
  bool backup_enable;
  int32_t log_level;  // zvo_log_level_code
  char log_path[1024];
  int32_t log_rotation_file_size;   // bytes
  int32_t log_rotation_file_count;
  int32_t log_output_target;  // zvo_log_target_code
  uint16_t evict_threshold_high;  // percent of a segment
  uint16_t evict_threshold_low;   // percent of a segment
  uint64_t lease_ttl_ms;          // default lease (BatchAddLease with 0)
  bool tls_enable;
  char tls_ca_path[256];
  char tls_ca_crl_path[256];
  char tls_cert_path[256];
  char tls_key_path[256];
  char tls_key_pass_path[256];
  char tls_package_path[256];
  char tls_decrypter_path[256];
  bool config_store_tls_enable;
  char config_store_tls_ca_path[256];
  char config_store_tls_ca_crl_path[256];
  char config_store_tls_cert_path[256];
  char config_store_tls_key_path[256];
  char config_store_tls_key_pass_path[256];
  char config_store_tls_package_path[256];
  char config_store_tls_decrypter_path[256];
  // store's own: background duties of the meta service
  uint32_t stats_interval_ms;      // period of the figures written to the log; 0 = never
  uint32_t alloc_reclaim_ms;       // an unfinished two-phase allocation without a lease of its
                                   // own is reclaimed after this long
  // exposed
  bool kv_events_enable;
  char kv_events_endpoint[1024];
  char kv_events_model_name[256];
  char kv_events_tenant_id[256];
  uint32_t kv_events_block_size;
  uint32_t kv_events_queue_capacity;
  bool kv_events_hash_as_int;
  // store's own
  uint32_t duty_period_ms;  // how often MainForPython runs lease expiry and eviction
} zvo_meta_service_config_t;

// Returns a complete record holding the defaults: a newcomer runs with no settings.
local_config create_default_local_config();
// Text form "name=value" per member, one per line, exposed members only.
std::string local_config_to_string(const local_config& config);

zvo_meta_service_config_t create_default_meta_config();
std::string meta_config_to_string(const zvo_meta_service_config_t& config);

namespace qor::zvo {

// ---- replica policy and key placement ------------------------------------------------------

struct ReplicateConfig {
  uint16_t replicaNum = 1;                        // copies to place on distinct services
  std::vector<int32_t> preferredLocalServiceIDs;  // forced placement; empty = store chooses
};

// Where one stored object lives: one entry per replica in each of the three lists.
class KeyInfo {
 public:
  KeyInfo() = default;
  KeyInfo(uint64_t size, uint32_t blob_num, std::vector<int32_t> loc_list,
          std::vector<int32_t> type_list, std::vector<uint64_t> gva_list)
      : size_(size),
        blob_num_(blob_num),
        loc_list_(std::move(loc_list)),
        type_list_(std::move(type_list)),
        gva_list_(std::move(gva_list)) {}

  uint64_t size() const { return size_; }
  uint32_t blob_num() const { return blob_num_; }
  const std::vector<int32_t>& loc_list() const { return loc_list_; }    // service ids
  const std::vector<int32_t>& type_list() const { return type_list_; }  // zvo_media per replica
  const std::vector<uint64_t>& gva_list() const { return gva_list_; }   // global address per replica

  // "loc:3,7, type:0,1, gva:4096,8192, blobNum:2, size:1024"
  std::string to_string() const {
    std::string text = "loc:";
    for (int32_t v : loc_list_) text += std::to_string(v) + ",";
    text += " type:";
    for (int32_t v : type_list_) text += std::to_string(v) + ",";
    text += " gva:";
    for (uint64_t v : gva_list_) text += std::to_string(v) + ",";
    text += " blobNum:" + std::to_string(blob_num_);
    text += ", size:" + std::to_string(size_);
    return text;
  }

 private:
  uint64_t size_ = 0;
  uint32_t blob_num_ = 0;
  std::vector<int32_t> loc_list_;
  std::vector<int32_t> type_list_;
  std::vector<uint64_t> gva_list_;
};

// ---- the store handle ----------------------------------------------------------------------
//
// One handle is one client of a store. Setup takes the configuration, Init joins the store named
// by meta_service_url as one local service (with its own segments), Close leaves it. Every
// operation may be called from many threads at once; before Init and after Close the data
// operations answer ZVO_ESHUTDOWN.
class ZelvoStore {
 public:
  ZelvoStore();
  virtual ~ZelvoStore();
  ZelvoStore(const ZelvoStore&) = delete;
  ZelvoStore& operator=(const ZelvoStore&) = delete;

  // -- lifecycle
  // Checks and keeps the configuration; ZVO_EINVAL for text it cannot use.
  virtual int32_t Setup(const local_config& config);
  // Joins the store as a local service with a fresh id and its segments.
  virtual int32_t Init(uint32_t device_id, bool init_bm);
  // Waits for in-flight operations, takes the segments away, ends the service.
  virtual int32_t Close();

  // -- registered buffers and direct transfers
  // [buffer_ptr, buffer_ptr + size) may be named by later direct transfers of this handle.
  // ZVO_EINVAL for a range that touches the store's own memory, ZVO_EFAULT for one that is not
  // mapped. A transfer may span registrations that touch or overlap.
  virtual int32_t RegisterBuffer(uint64_t buffer_ptr, uint64_t size);
  // Withdraws a region registered with the same pair; ZVO_ENOENT when there is none.
  virtual int32_t UnRegisterBuffer(uint64_t buffer_ptr, uint64_t size);
  // Copies the object to buffer_ptr; a buffer smaller than the object is ZVO_EINVAL.
  virtual int32_t GetInto(const std::string& key, uint64_t buffer_ptr, uint64_t size,
                          xmem_bm_copy_type direct);
  virtual std::vector<int32_t> BatchGetInto(const std::vector<std::string>& keys,
                                            const std::vector<void*>& buffer_ptrs,
                                            const std::vector<uint64_t>& sizes,
                                            xmem_bm_copy_type direct);
  // -- layered transfers: an object's layers lie back to back in list order; the sizes must add
  // up to the object's size (reads) and make the object's size (writes).
  virtual int32_t GetIntoLayers(const std::string& key, const std::vector<void*>& buffer_ptrs,
                                const std::vector<uint64_t>& sizes, xmem_bm_copy_type direct);
  virtual std::vector<int32_t> BatchGetIntoLayers(
      const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& buffer_ptrs,
      const std::vector<std::vector<uint64_t>>& sizes, xmem_bm_copy_type direct);
  virtual int32_t PutFrom(const std::string& key, uint64_t buffer_ptr, uint64_t size,
                          xmem_bm_copy_type direct, const ReplicateConfig& config);
  // Writes this handle's service id into id; writes nothing before Init or after Close.
  virtual int32_t GetLocalServiceId(uint32_t& id);
  virtual std::vector<int32_t> BatchPutFrom(const std::vector<std::string>& keys,
                                            const std::vector<void*>& buffer_ptrs,
                                            const std::vector<uint64_t>& sizes,
                                            xmem_bm_copy_type direct,
                                            const ReplicateConfig& config);
  virtual int32_t PutFromLayers(const std::string& key, const std::vector<void*>& buffer_ptrs,
                                const std::vector<uint64_t>& sizes, xmem_bm_copy_type direct,
                                const ReplicateConfig& config);
  virtual std::vector<int32_t> BatchPutFromLayers(
      const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& buffer_ptrs,
      const std::vector<std::vector<uint64_t>>& sizes, xmem_bm_copy_type direct,
      const ReplicateConfig& config);

  // -- key management
  virtual int32_t Remove(const std::string& key);
  virtual std::vector<int32_t> BatchRemove(const std::vector<std::string>& keys);
  virtual int32_t RemoveAll();
  // 1 exists, 0 does not, negative on error.
  virtual int32_t IsExist(const std::string& key);
  virtual std::vector<int32_t> BatchIsExist(const std::vector<std::string>& keys);
  // An unknown key gives an empty record (size 0, no replicas).
  virtual KeyInfo GetKeyInfo(const std::string& key, uint32_t flag);
  virtual std::vector<KeyInfo> BatchGetKeyInfo(const std::vector<std::string>& keys,
                                               uint32_t flag);
  // Pins the objects against eviction and removal for lease_ttl_ms (0: the meta's default).
  virtual std::vector<int32_t> BatchAddLease(const std::vector<std::string>& keys,
                                             uint64_t lease_ttl_ms);
  virtual int32_t BatchRemoveLease(const std::vector<std::string>& keys);

  // -- two-phase writes
  // Reserves space per key on the medium; 0 for a key that could not be served. The key stays
  // invisible until BatchWriteFinish commits it.
  //
  // Global addresses (what BatchAlloc returns, BatchCopy takes and KeyInfo::gva_list reports)
  // name a byte of the store the same way in every process; they are not pointers:
  //   bits 63..54 segment id (from 1), 53..40 the block's generation, 39..0 byte offset.
  // A copy through an address whose block was freed since (a reclaimed allocation, a removed
  // object) answers ZVO_EFAULT and moves no byte, even when another block now lives there.
  virtual std::vector<uint64_t> BatchAlloc(const std::vector<std::string>& keys,
                                           const std::vector<uint64_t>& sizes, uint16_t media,
                                           uint64_t lease_ttl_ms);
  // One copy per index between gva_ptrs[i] (a global address inside a live allocation, or
  // inside an object for reads) and buffer_ptrs[i] (inside registered regions) of sizes[i]
  // bytes. Every range is checked before the first byte moves.
  virtual int32_t BatchCopy(const std::vector<void*>& gva_ptrs,
                            const std::vector<void*>& buffer_ptrs,
                            const std::vector<uint64_t>& sizes, xmem_bm_copy_type direct);
  // res[i] == 0 commits key i, anything else frees its allocation.
  virtual std::vector<int32_t> BatchWriteFinish(const std::vector<std::string>& keys,
                                                const std::vector<int32_t>& res);

  // -- byte-level put and get (non-virtual)
  int32_t Put(const std::string& key, const zvo_buffer& buffer, const ReplicateConfig& config);
  // Stores what it can; 0 only when every object was stored, else the first failure's code.
  int32_t PutBatch(const std::vector<std::string>& keys, const std::vector<zvo_buffer>& buffers,
                   const ReplicateConfig& config);
  zvo_buffer Get(const std::string& key);
  std::vector<zvo_buffer> GetBatch(const std::vector<std::string>& keys);

  class Impl;

 private:
  Impl* impl_;  // owned; defined by the library that implements the handle
};

// ---- the meta service process --------------------------------------------------------------
//
// Trivially constructible: a zero-initialised static object is a valid, not yet set up process.
class ZvoMetaServiceProcess {
 public:
  // Validates and keeps the configuration (watermarks, default lease, logging).
  int32_t Setup(const zvo_meta_service_config_t& config);
  // Runs the background duties of the configured store until SIGINT or SIGTERM, then restores
  // the signal handlers it replaced and returns 0.
  int32_t MainForPython();

  class Impl;

 private:
  Impl* impl_;  // created by Setup; zero until then
};

}  // namespace qor::zvo

// ---- tracing -------------------------------------------------------------------------------
//
// Clients read this record without a lock: `enabled` once at the beginning of a traced span and
// once at its end. When set, a span calls begin(id, name), reads clock() as its start, and at its
// end calls record(id, clock() - start, 0). The hooks accept calls from any thread at any time.
struct zvo_tracer {
  std::atomic<bool> enabled;
  void (*begin)(uint32_t id, const char* name);
  void (*record)(uint32_t id, uint64_t elapsed, uint32_t extra);
  uint64_t (*clock)();
};

extern "C" zvo_tracer g_tracer;

#endif  // ZVO_ZELVO_STORE_H
