// store_call.h: the one shape every DistributedObjectStore method follows, and the small pieces
// that the method families share.
//
// A method converts its arguments with the interpreter lock held into plain C++ values, gives
// the lock up around exactly one store call, takes it back (also when the call throws) and
// converts the result with the lock held. The callable run without the lock sees C++ values
// only; touching a Python object there would race with every other Python thread.
#ifndef ZVO_PYTHON_STORE_CALL_H
#define ZVO_PYTHON_STORE_CALL_H

#include <zvo/zelvo_store.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace zvo_py {

using Store = qor::zvo::ZelvoStore;

// Takes the interpreter lock back after a store call. A thread that comes back while the
// interpreter shuts down (a daemon thread whose store call outlived the main thread) must not
// take it: CPython would end such a thread with pthread_exit(), whose forced unwind would run
// the callers' cleanups without the lock, and abort the process where it meets a frame that
// may not throw. Such a thread is parked for good instead, holding nothing, until the process
// exits (store_call.cpp).
void retake_interpreter_lock(PyThreadState* state) noexcept;

// Registers the interpreter exit function that marks the shutdown for the above (once, at
// import).
void park_store_callers_at_exit();

template <typename Call>
auto without_gil(Call&& call) -> decltype(call()) {
  struct Retake {
    PyThreadState* state;
    ~Retake() { retake_interpreter_lock(state); }
  } retake{PyEval_SaveThread()};
  return call();
}

// Copy directions travel as any signed 32-bit value; the store judges them.
inline xmem_bm_copy_type copy_direction(int32_t direct) {
  return static_cast<xmem_bm_copy_type>(direct);
}

// Caller addresses are passed on as they are, never dereferenced here.
std::vector<void*> to_addresses(const std::vector<uint64_t>& values);
std::vector<std::vector<void*>> to_address_lists(const std::vector<std::vector<uint64_t>>& lists);

// ---- tracing of the layered transfers -------------------------------------------------------

struct TracePoint {
  uint32_t id;
  const char* name;
};

inline constexpr TracePoint kTracePutLayers{0x10003, "TP_ZVO_PYBIND_PUT_LAYERS"};
inline constexpr TracePoint kTraceBatchPutLayers{0x10006, "TP_ZVO_PYBIND_BATCH_PUT_LAYERS"};
inline constexpr TracePoint kTraceGetLayers{0x1000B, "TP_ZVO_PYBIND_GET_LAYERS"};
inline constexpr TracePoint kTraceBatchGetLayers{0x1000E, "TP_ZVO_PYBIND_BATCH_GET_LAYERS"};

// One measured span. The flag is read without ordering: a span only needs to see some recent
// value, and a flip during the span costs one odd record at most. end() is called only after the
// store call returned, so a throwing call leaves no record.
class TraceSpan {
 public:
  explicit TraceSpan(TracePoint point) : point_(point) {
    if (g_tracer.enabled.load(std::memory_order_relaxed)) {
      g_tracer.begin(point_.id, point_.name);
      start_ = g_tracer.clock();
    }
  }

  void end() const {
    if (g_tracer.enabled.load(std::memory_order_relaxed)) {
      g_tracer.record(point_.id, g_tracer.clock() - start_, 0);
    }
  }

 private:
  TracePoint point_;
  uint64_t start_ = 0;
};

}  // namespace zvo_py

#endif  // ZVO_PYTHON_STORE_CALL_H
