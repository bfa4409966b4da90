// probe_state.h: the recording stand-in's shared state: the call log, the scripted answers, the
// blocking gates and the counters. One instance per process; every member function is safe to
// call from any thread.
//
// A call is recorded as one JSON object per line:
//   {"seq":N,"op":"Put","handle":H,"thread":TID,"gil":true,"args":{...}}
// Byte strings (keys, record images, block heads) are written as {"b":"<hex>"} so that the
// reader can tell them from text without knowing each operation's argument names.
#ifndef ZVO_PROBE_STATE_H
#define ZVO_PROBE_STATE_H

#include <zvo/zelvo_store.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zvo_probe {

// Builds the "args" object of one recorded call.
class Args {
 public:
  Args& u64(const char* name, uint64_t v);
  Args& i64(const char* name, int64_t v);
  Args& flag(const char* name, bool v);
  Args& text(const char* name, const std::string& v);
  Args& bytes(const char* name, const void* data, size_t len);
  Args& key(const char* name, const std::string& k) { return bytes(name, k.data(), k.size()); }
  Args& keys(const char* name, const std::vector<std::string>& ks);
  Args& addrs(const char* name, const std::vector<void*>& ptrs);
  Args& addr_lists(const char* name, const std::vector<std::vector<void*>>& lists);
  Args& u64s(const char* name, const std::vector<uint64_t>& v);
  Args& u64_lists(const char* name, const std::vector<std::vector<uint64_t>>& lists);
  Args& i32s(const char* name, const std::vector<int32_t>& v);
  Args& buffer(const char* name, const zvo_buffer& b);
  Args& buffers(const char* name, const std::vector<zvo_buffer>& bs);
  Args& replicate(const char* name, const qor::zvo::ReplicateConfig& c);
  const std::string& json() const { return json_; }

 private:
  void field(const char* name);
  std::string json_;
};

struct ScriptedKeyInfo {
  uint64_t size = 0;
  uint32_t blob_num = 0;
  std::vector<int32_t> loc, type;
  std::vector<uint64_t> gva;
};

struct ScriptedBlock {
  bool present = false;
  std::string data;
  uint64_t len = 0;  // what the descriptor claims; may differ from data.size() on purpose
};

struct Thrown {
  std::string kind;
  std::string message;
};

// What the test has arranged for one operation name.
struct Script {
  std::optional<int32_t> status;
  std::optional<std::vector<int32_t>> i32s;
  std::optional<std::vector<uint64_t>> u64s;
  std::optional<std::vector<ScriptedKeyInfo>> key_infos;
  std::optional<std::vector<ScriptedBlock>> blocks;
  std::optional<Thrown> thrown;
  bool blocked = false;
  uint64_t entered = 0;  // calls that reached the operation since the last reset
};

class State {
 public:
  static State& get();

  // Records the call, then waits while the operation is blocked, then throws if the test asked
  // for it. Returns a copy of the operation's script for the caller to answer from.
  Script enter(const char* op, uint64_t handle, const Args& args);
  // Records a call that cannot block or throw (tracer hooks, construction, destruction).
  void note(const char* op, uint64_t handle, const Args& args);

  void reset();
  std::string calls();
  Script& script(const std::string& op);  // caller holds lock()
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  void block(const std::string& op);
  void release(const std::string& op);
  bool wait_entered(const std::string& op, int timeout_ms);

  uint64_t next_handle_id();
  void count_destroyed();
  void handle_counts(uint64_t* constructed, uint64_t* destroyed);

  // Service id answer of GetLocalServiceId.
  bool service_id_written = false;
  uint32_t service_id = 0;

  uint64_t tick_clock();

  // Blocks handed out by Get/GetBatch, and how many of them came back through delete[].
  char* hand_out_block(const ScriptedBlock& b);
  bool note_array_free(void* p);
  void block_counts(uint64_t* handed, uint64_t* freed);

 private:
  State() = default;
  void append(const char* op, uint64_t handle, const Args& args);  // mu_ held

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::map<std::string, Script> scripts_;
  uint64_t seq_ = 0;
  uint64_t constructed_ = 0, destroyed_ = 0, handle_serial_ = 0;
  uint64_t clock_ = 0;

  std::mutex blocks_mu_;  // separate: taken inside operator delete[]
  std::unordered_set<void*> live_blocks_;
  uint64_t blocks_handed_ = 0, blocks_freed_ = 0;
};

void throw_scripted(const Thrown& t);

}  // namespace zvo_probe

#endif  // ZVO_PROBE_STATE_H
