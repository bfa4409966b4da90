// probe_state.cpp: call log, scripts, gates and counters of the recording stand-in.
#include "probe_state.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zvo_probe {
namespace {

constexpr int kGateLimitSeconds = 20;

// The probe must not link libpython: it is an ordinary store library to the module. The
// interpreter's symbols are global in the test process, so the lock check is looked up there.
int gil_state() {
  using Check = int (*)();
  static Check check = reinterpret_cast<Check>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
  return check ? check() : -1;
}

void append_hex(std::string& out, const void* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  out.reserve(out.size() + 2 * len);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
}

void append_json_text(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string bytes_json(const void* data, size_t len) {
  std::string out = "{\"b\":\"";
  append_hex(out, data, len);
  out += "\"}";
  return out;
}

template <typename T, typename Fn>
std::string list_json(const std::vector<T>& v, Fn&& element) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += element(v[i]);
  }
  out.push_back(']');
  return out;
}

std::string addr_json(void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

std::string buffer_json(const zvo_buffer& b) {
  std::string out = "{\"addr\":" + addr_json(b.addr) + ",\"version\":" +
                    std::to_string(b.version) + ",\"flags\":" + std::to_string(b.flags) +
                    ",\"media\":" + std::to_string(b.media) + ",\"reserved\":" +
                    std::to_string(b.reserved) + ",\"len\":" + std::to_string(b.len);
  // The first bytes the descriptor names, to show that it names the caller's data.
  if (b.addr != nullptr) {
    size_t head = b.len < 64 ? static_cast<size_t>(b.len) : 64;
    out += ",\"head\":" + bytes_json(b.addr, head);
  }
  out.push_back('}');
  return out;
}

}  // namespace

// ---- Args ----------------------------------------------------------------------------------

void Args::field(const char* name) {
  json_.push_back(json_.empty() ? '{' : ',');
  append_json_text(json_, name);
  json_.push_back(':');
}

Args& Args::u64(const char* name, uint64_t v) {
  field(name);
  json_ += std::to_string(v);
  return *this;
}

Args& Args::i64(const char* name, int64_t v) {
  field(name);
  json_ += std::to_string(v);
  return *this;
}

Args& Args::flag(const char* name, bool v) {
  field(name);
  json_ += v ? "true" : "false";
  return *this;
}

Args& Args::text(const char* name, const std::string& v) {
  field(name);
  append_json_text(json_, v);
  return *this;
}

Args& Args::bytes(const char* name, const void* data, size_t len) {
  field(name);
  json_ += bytes_json(data, len);
  return *this;
}

Args& Args::keys(const char* name, const std::vector<std::string>& ks) {
  field(name);
  json_ += list_json(ks, [](const std::string& k) { return bytes_json(k.data(), k.size()); });
  return *this;
}

Args& Args::addrs(const char* name, const std::vector<void*>& ptrs) {
  field(name);
  json_ += list_json(ptrs, addr_json);
  return *this;
}

Args& Args::addr_lists(const char* name, const std::vector<std::vector<void*>>& lists) {
  field(name);
  json_ += list_json(lists, [](const std::vector<void*>& l) { return list_json(l, addr_json); });
  return *this;
}

Args& Args::u64s(const char* name, const std::vector<uint64_t>& v) {
  field(name);
  json_ += list_json(v, [](uint64_t x) { return std::to_string(x); });
  return *this;
}

Args& Args::u64_lists(const char* name, const std::vector<std::vector<uint64_t>>& lists) {
  field(name);
  json_ += list_json(lists, [](const std::vector<uint64_t>& l) {
    return list_json(l, [](uint64_t x) { return std::to_string(x); });
  });
  return *this;
}

Args& Args::i32s(const char* name, const std::vector<int32_t>& v) {
  field(name);
  json_ += list_json(v, [](int32_t x) { return std::to_string(x); });
  return *this;
}

Args& Args::buffer(const char* name, const zvo_buffer& b) {
  field(name);
  json_ += buffer_json(b);
  return *this;
}

Args& Args::buffers(const char* name, const std::vector<zvo_buffer>& bs) {
  field(name);
  json_ += list_json(bs, buffer_json);
  return *this;
}

Args& Args::replicate(const char* name, const qor::zvo::ReplicateConfig& c) {
  field(name);
  json_ += "{\"replicaNum\":" + std::to_string(c.replicaNum) + ",\"preferredLocalServiceIDs\":" +
           list_json(c.preferredLocalServiceIDs, [](int32_t x) { return std::to_string(x); }) +
           ",\"addr\":" + std::to_string(reinterpret_cast<uintptr_t>(&c)) + "}";
  return *this;
}

// ---- State ---------------------------------------------------------------------------------

State& State::get() {
  // Never destroyed: operator delete[] may reach it during process exit.
  static State* state = new State;
  return *state;
}

void State::append(const char* op, uint64_t handle, const Args& args) {
  std::string line = "{\"seq\":" + std::to_string(++seq_) + ",\"op\":";
  append_json_text(line, op);
  int gil = gil_state();
  line += ",\"handle\":" + std::to_string(handle) +
          ",\"thread\":" + std::to_string(static_cast<long>(syscall(SYS_gettid))) +
          ",\"gil\":" + (gil < 0 ? "null" : gil ? "true" : "false") +
          ",\"args\":" + (args.json().empty() ? std::string("{}") : args.json() + "}") + "}";
  log_.push_back(std::move(line));
}

Script State::enter(const char* op, uint64_t handle, const Args& args) {
  std::unique_lock<std::mutex> lk(mu_);
  append(op, handle, args);
  Script& s = scripts_[op];
  ++s.entered;
  cv_.notify_all();
  // Bounded, so that a binding that blocks with the interpreter lock held makes its test fail
  // (the call is then marked) instead of hanging the run.
  if (!cv_.wait_for(lk, std::chrono::seconds(kGateLimitSeconds),
                    [&] { return !scripts_[op].blocked; })) {
    append("GateTimedOut", handle, Args().text("op", op));
  }
  Script copy = scripts_[op];
  lk.unlock();
  if (copy.thrown) throw_scripted(*copy.thrown);
  return copy;
}

void State::note(const char* op, uint64_t handle, const Args& args) {
  std::lock_guard<std::mutex> lk(mu_);
  append(op, handle, args);
}

void State::reset() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    log_.clear();
    scripts_.clear();  // also opens every gate
    seq_ = 0;
    constructed_ = destroyed_ = 0;
    clock_ = 0;
    service_id_written = false;
    service_id = 0;
    g_tracer.enabled.store(false);
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> lk(blocks_mu_);
  blocks_handed_ = blocks_freed_ = 0;
  live_blocks_.clear();
}

std::string State::calls() {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out;
  for (const auto& line : log_) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

Script& State::script(const std::string& op) { return scripts_[op]; }

void State::block(const std::string& op) {
  std::lock_guard<std::mutex> lk(mu_);
  scripts_[op].blocked = true;
}

void State::release(const std::string& op) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    scripts_[op].blocked = false;
  }
  cv_.notify_all();
}

bool State::wait_entered(const std::string& op, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return scripts_[op].entered > 0; });
}

uint64_t State::next_handle_id() {
  std::lock_guard<std::mutex> lk(mu_);
  ++constructed_;
  return ++handle_serial_;
}

void State::count_destroyed() {
  std::lock_guard<std::mutex> lk(mu_);
  ++destroyed_;
}

void State::handle_counts(uint64_t* constructed, uint64_t* destroyed) {
  std::lock_guard<std::mutex> lk(mu_);
  if (constructed) *constructed = constructed_;
  if (destroyed) *destroyed = destroyed_;
}

uint64_t State::tick_clock() {
  std::lock_guard<std::mutex> lk(mu_);
  clock_ += 1000;
  return clock_;
}

char* State::hand_out_block(const ScriptedBlock& b) {
  char* p = new char[b.data.size() + 1];
  std::memcpy(p, b.data.data(), b.data.size());
  std::lock_guard<std::mutex> lk(blocks_mu_);
  live_blocks_.insert(p);
  ++blocks_handed_;
  return p;
}

bool State::note_array_free(void* p) {
  std::lock_guard<std::mutex> lk(blocks_mu_);
  if (live_blocks_.erase(p) == 0) return false;
  ++blocks_freed_;
  return true;
}

void State::block_counts(uint64_t* handed, uint64_t* freed) {
  std::lock_guard<std::mutex> lk(blocks_mu_);
  if (handed) *handed = blocks_handed_;
  if (freed) *freed = blocks_freed_;
}

namespace {
struct NotAStandardException {
  int code;
};
}  // namespace

void throw_scripted(const Thrown& t) {
  const std::string& k = t.kind;
  const std::string& m = t.message;
  if (k == "invalid_argument") throw std::invalid_argument(m);
  if (k == "domain_error") throw std::domain_error(m);
  if (k == "length_error") throw std::length_error(m);
  if (k == "out_of_range") throw std::out_of_range(m);
  if (k == "range_error") throw std::range_error(m);
  if (k == "overflow_error") throw std::overflow_error(m);
  if (k == "bad_alloc") throw std::bad_alloc();
  if (k == "runtime_error") throw std::runtime_error(m);
  if (k == "logic_error") throw std::logic_error(m);
  throw NotAStandardException{42};
}

}  // namespace zvo_probe

// Blocks handed out by Get/GetBatch must come back through array deletion; counting them here
// shows that the bindings free each one exactly once and with the right form. The probe is only
// ever loaded by the contract-test process, so replacing the global operator is harmless.
void operator delete[](void* p) noexcept {
  if (p != nullptr) zvo_probe::State::get().note_array_free(p);
  ::operator delete(p);
}

void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
