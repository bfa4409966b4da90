// probe_store.cpp: the store handle, the meta service process and the tracing record of the
// recording stand-in. Every operation records its arguments exactly as received and answers
// from the test's script; unscripted operations answer success (0, or one 0 per key).
#include <zvo/zelvo_store.h>

#include "probe_state.h"

using zvo_probe::Args;
using zvo_probe::Script;
using zvo_probe::State;

namespace {

// The clock and hooks write into the same call log as the operations, so a test can check the
// order: begin, clock, the traced store call, clock, record.
void tracer_begin(uint32_t id, const char* name) {
  State::get().note("TracerBegin", 0, Args().u64("id", id).text("name", name ? name : ""));
}

void tracer_record(uint32_t id, uint64_t elapsed, uint32_t extra) {
  State::get().note("TracerRecord", 0,
                    Args().u64("id", id).u64("elapsed", elapsed).u64("extra", extra));
}

uint64_t tracer_clock() {
  uint64_t now = State::get().tick_clock();
  State::get().note("TracerClock", 0, Args().u64("value", now));
  return now;
}

int32_t status_of(const Script& s) { return s.status.value_or(0); }

std::vector<int32_t> per_key(const Script& s, size_t keys) {
  return s.i32s ? *s.i32s : std::vector<int32_t>(keys, 0);
}

qor::zvo::KeyInfo key_info(const zvo_probe::ScriptedKeyInfo& k) {
  return qor::zvo::KeyInfo(k.size, k.blob_num, k.loc, k.type, k.gva);
}

zvo_buffer block(const zvo_probe::ScriptedBlock& b) {
  zvo_buffer out;
  out.addr = b.present ? State::get().hand_out_block(b) : nullptr;
  out.len = b.len;
  return out;
}

}  // namespace

zvo_tracer g_tracer = {{false}, tracer_begin, tracer_record, tracer_clock};

namespace qor::zvo {

class ZelvoStore::Impl {
 public:
  uint64_t id;
};

namespace {
uint64_t id_of(ZelvoStore::Impl* impl) { return impl ? impl->id : 0; }
}  // namespace

ZelvoStore::ZelvoStore() : impl_(new Impl{State::get().next_handle_id()}) {
  State::get().note("Construct", impl_->id, Args());
}

ZelvoStore::~ZelvoStore() {
  State::get().note("Destroy", impl_->id, Args());
  State::get().count_destroyed();
  delete impl_;
}

#define PROBE_ENTER(op, args) State::get().enter(op, id_of(impl_), args)

int32_t ZelvoStore::Setup(const local_config& config) {
  return status_of(PROBE_ENTER("Setup", Args().bytes("config", &config, sizeof config)));
}

int32_t ZelvoStore::Init(uint32_t device_id, bool init_bm) {
  return status_of(PROBE_ENTER("Init", Args().u64("device_id", device_id).flag("init_bm", init_bm)));
}

int32_t ZelvoStore::Close() { return status_of(PROBE_ENTER("Close", Args())); }

int32_t ZelvoStore::RegisterBuffer(uint64_t buffer_ptr, uint64_t size) {
  return status_of(
      PROBE_ENTER("RegisterBuffer", Args().u64("buffer_ptr", buffer_ptr).u64("size", size)));
}

int32_t ZelvoStore::UnRegisterBuffer(uint64_t buffer_ptr, uint64_t size) {
  return status_of(
      PROBE_ENTER("UnRegisterBuffer", Args().u64("buffer_ptr", buffer_ptr).u64("size", size)));
}

int32_t ZelvoStore::GetInto(const std::string& key, uint64_t buffer_ptr, uint64_t size,
                            xmem_bm_copy_type direct) {
  return status_of(PROBE_ENTER("GetInto", Args()
                                              .key("key", key)
                                              .u64("buffer_ptr", buffer_ptr)
                                              .u64("size", size)
                                              .i64("direct", direct)));
}

std::vector<int32_t> ZelvoStore::BatchGetInto(const std::vector<std::string>& keys,
                                              const std::vector<void*>& buffer_ptrs,
                                              const std::vector<uint64_t>& sizes,
                                              xmem_bm_copy_type direct) {
  return per_key(PROBE_ENTER("BatchGetInto", Args()
                                                 .keys("keys", keys)
                                                 .addrs("buffer_ptrs", buffer_ptrs)
                                                 .u64s("sizes", sizes)
                                                 .i64("direct", direct)),
                 keys.size());
}

int32_t ZelvoStore::GetIntoLayers(const std::string& key, const std::vector<void*>& buffer_ptrs,
                                  const std::vector<uint64_t>& sizes, xmem_bm_copy_type direct) {
  return status_of(PROBE_ENTER("GetIntoLayers", Args()
                                                    .key("key", key)
                                                    .addrs("buffer_ptrs", buffer_ptrs)
                                                    .u64s("sizes", sizes)
                                                    .i64("direct", direct)));
}

std::vector<int32_t> ZelvoStore::BatchGetIntoLayers(
    const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& buffer_ptrs,
    const std::vector<std::vector<uint64_t>>& sizes, xmem_bm_copy_type direct) {
  return per_key(PROBE_ENTER("BatchGetIntoLayers", Args()
                                                       .keys("keys", keys)
                                                       .addr_lists("buffer_ptrs", buffer_ptrs)
                                                       .u64_lists("sizes", sizes)
                                                       .i64("direct", direct)),
                 keys.size());
}

int32_t ZelvoStore::PutFrom(const std::string& key, uint64_t buffer_ptr, uint64_t size,
                            xmem_bm_copy_type direct, const ReplicateConfig& config) {
  return status_of(PROBE_ENTER("PutFrom", Args()
                                              .key("key", key)
                                              .u64("buffer_ptr", buffer_ptr)
                                              .u64("size", size)
                                              .i64("direct", direct)
                                              .replicate("config", config)));
}

int32_t ZelvoStore::GetLocalServiceId(uint32_t& id) {
  Script s = PROBE_ENTER("GetLocalServiceId", Args().u64("id_in", id));
  auto lk = State::get().lock();
  if (State::get().service_id_written) id = State::get().service_id;
  return status_of(s);
}

std::vector<int32_t> ZelvoStore::BatchPutFrom(const std::vector<std::string>& keys,
                                              const std::vector<void*>& buffer_ptrs,
                                              const std::vector<uint64_t>& sizes,
                                              xmem_bm_copy_type direct,
                                              const ReplicateConfig& config) {
  return per_key(PROBE_ENTER("BatchPutFrom", Args()
                                                 .keys("keys", keys)
                                                 .addrs("buffer_ptrs", buffer_ptrs)
                                                 .u64s("sizes", sizes)
                                                 .i64("direct", direct)
                                                 .replicate("config", config)),
                 keys.size());
}

int32_t ZelvoStore::PutFromLayers(const std::string& key, const std::vector<void*>& buffer_ptrs,
                                  const std::vector<uint64_t>& sizes, xmem_bm_copy_type direct,
                                  const ReplicateConfig& config) {
  return status_of(PROBE_ENTER("PutFromLayers", Args()
                                                    .key("key", key)
                                                    .addrs("buffer_ptrs", buffer_ptrs)
                                                    .u64s("sizes", sizes)
                                                    .i64("direct", direct)
                                                    .replicate("config", config)));
}

std::vector<int32_t> ZelvoStore::BatchPutFromLayers(
    const std::vector<std::string>& keys, const std::vector<std::vector<void*>>& buffer_ptrs,
    const std::vector<std::vector<uint64_t>>& sizes, xmem_bm_copy_type direct,
    const ReplicateConfig& config) {
  return per_key(PROBE_ENTER("BatchPutFromLayers", Args()
                                                       .keys("keys", keys)
                                                       .addr_lists("buffer_ptrs", buffer_ptrs)
                                                       .u64_lists("sizes", sizes)
                                                       .i64("direct", direct)
                                                       .replicate("config", config)),
                 keys.size());
}

int32_t ZelvoStore::Remove(const std::string& key) {
  return status_of(PROBE_ENTER("Remove", Args().key("key", key)));
}

std::vector<int32_t> ZelvoStore::BatchRemove(const std::vector<std::string>& keys) {
  return per_key(PROBE_ENTER("BatchRemove", Args().keys("keys", keys)), keys.size());
}

int32_t ZelvoStore::RemoveAll() { return status_of(PROBE_ENTER("RemoveAll", Args())); }

int32_t ZelvoStore::IsExist(const std::string& key) {
  return status_of(PROBE_ENTER("IsExist", Args().key("key", key)));
}

std::vector<int32_t> ZelvoStore::BatchIsExist(const std::vector<std::string>& keys) {
  return per_key(PROBE_ENTER("BatchIsExist", Args().keys("keys", keys)), keys.size());
}

KeyInfo ZelvoStore::GetKeyInfo(const std::string& key, uint32_t flag) {
  Script s = PROBE_ENTER("GetKeyInfo", Args().key("key", key).u64("flag", flag));
  if (s.key_infos && !s.key_infos->empty()) return key_info(s.key_infos->front());
  return KeyInfo();
}

std::vector<KeyInfo> ZelvoStore::BatchGetKeyInfo(const std::vector<std::string>& keys,
                                                 uint32_t flag) {
  Script s = PROBE_ENTER("BatchGetKeyInfo", Args().keys("keys", keys).u64("flag", flag));
  if (!s.key_infos) return std::vector<KeyInfo>(keys.size());
  std::vector<KeyInfo> out;
  for (const auto& k : *s.key_infos) out.push_back(key_info(k));
  return out;
}

std::vector<int32_t> ZelvoStore::BatchAddLease(const std::vector<std::string>& keys,
                                               uint64_t lease_ttl_ms) {
  return per_key(
      PROBE_ENTER("BatchAddLease", Args().keys("keys", keys).u64("lease_ttl_ms", lease_ttl_ms)),
      keys.size());
}

int32_t ZelvoStore::BatchRemoveLease(const std::vector<std::string>& keys) {
  return status_of(PROBE_ENTER("BatchRemoveLease", Args().keys("keys", keys)));
}

std::vector<uint64_t> ZelvoStore::BatchAlloc(const std::vector<std::string>& keys,
                                             const std::vector<uint64_t>& sizes, uint16_t media,
                                             uint64_t lease_ttl_ms) {
  Script s = PROBE_ENTER("BatchAlloc", Args()
                                           .keys("keys", keys)
                                           .u64s("sizes", sizes)
                                           .u64("media", media)
                                           .u64("lease_ttl_ms", lease_ttl_ms));
  return s.u64s ? *s.u64s : std::vector<uint64_t>(keys.size(), 0);
}

int32_t ZelvoStore::BatchCopy(const std::vector<void*>& gva_ptrs,
                              const std::vector<void*>& buffer_ptrs,
                              const std::vector<uint64_t>& sizes, xmem_bm_copy_type direct) {
  return status_of(PROBE_ENTER("BatchCopy", Args()
                                                .addrs("gva_ptrs", gva_ptrs)
                                                .addrs("buffer_ptrs", buffer_ptrs)
                                                .u64s("sizes", sizes)
                                                .i64("direct", direct)));
}

std::vector<int32_t> ZelvoStore::BatchWriteFinish(const std::vector<std::string>& keys,
                                                  const std::vector<int32_t>& res) {
  return per_key(PROBE_ENTER("BatchWriteFinish", Args().keys("keys", keys).i32s("res", res)),
                 keys.size());
}

int32_t ZelvoStore::Put(const std::string& key, const zvo_buffer& buffer,
                        const ReplicateConfig& config) {
  return status_of(PROBE_ENTER(
      "Put", Args().key("key", key).buffer("buffer", buffer).replicate("config", config)));
}

int32_t ZelvoStore::PutBatch(const std::vector<std::string>& keys,
                             const std::vector<zvo_buffer>& buffers,
                             const ReplicateConfig& config) {
  return status_of(PROBE_ENTER(
      "PutBatch",
      Args().keys("keys", keys).buffers("buffers", buffers).replicate("config", config)));
}

zvo_buffer ZelvoStore::Get(const std::string& key) {
  Script s = PROBE_ENTER("Get", Args().key("key", key));
  if (s.blocks && !s.blocks->empty()) return block(s.blocks->front());
  return zvo_buffer{};
}

std::vector<zvo_buffer> ZelvoStore::GetBatch(const std::vector<std::string>& keys) {
  Script s = PROBE_ENTER("GetBatch", Args().keys("keys", keys));
  if (!s.blocks) return std::vector<zvo_buffer>(keys.size());
  std::vector<zvo_buffer> out;
  for (const auto& b : *s.blocks) out.push_back(block(b));
  return out;
}

#undef PROBE_ENTER

// ---- meta service process ------------------------------------------------------------------

int32_t ZvoMetaServiceProcess::Setup(const zvo_meta_service_config_t& config) {
  Args args;
  args.bytes("config", &config, sizeof config).u64("process", reinterpret_cast<uintptr_t>(this));
  return status_of(State::get().enter("MetaSetup", 0, args));
}

int32_t ZvoMetaServiceProcess::MainForPython() {
  return status_of(State::get().enter(
      "MainForPython", 0, Args().u64("process", reinterpret_cast<uintptr_t>(this))));
}

}  // namespace qor::zvo
