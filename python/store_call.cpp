// store_call.cpp: see store_call.h.
//
// Threads coming back from store calls while the interpreter shuts down. CPython 3.10 ends a
// thread that asks for the interpreter lock during finalization from inside its wait
// (pthread_exit), and a thread still waiting when finalization completes reads freed interpreter
// state. So a thread must not start waiting for the lock once shutdown is under way. The
// module's exit hook, run by the main thread after the program's own exit functions and before
// finalization, marks the shutdown and lets the threads already on their way back through; any
// thread that comes back after that stays parked until the process ends.
#include "store_call.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace py = pybind11;

namespace zvo_py {
namespace {

std::atomic<bool> shutting_down{false};
pthread_t exiting_thread;          // written before shutting_down is set, read after it is seen
std::atomic<int> coming_back{0};   // threads between the shutdown check and holding the lock

// The process is on its way out and this thread has nothing left to do: it waits, with every
// signal blocked so that they reach the threads still working, until the process ends.
[[noreturn]] void park_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

bool must_park() noexcept {
  if (_Py_IsFinalizing()) return true;
  return shutting_down.load() && !pthread_equal(pthread_self(), exiting_thread);
}

// Runs as an exit function of the interpreter, with the lock held, on the thread that exits.
void on_interpreter_exit() {
  exiting_thread = pthread_self();
  shutting_down.store(true);
  // Threads that passed the check before the mark wait for the lock, or are about to: let them
  // have it (they go on until their next store call comes back). Bounded, so that a thread stuck
  // elsewhere cannot hold the exit up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (coming_back.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
  }
}

}  // namespace

void retake_interpreter_lock(PyThreadState* state) noexcept {
  coming_back.fetch_add(1);
  if (must_park()) {
    coming_back.fetch_sub(1);
    park_for_good();
  }
  // Finalization that begins anyway while this thread waits (the exit hook's wait ran out, or the
  // interpreter was finalized without running exit functions) ends the thread from inside the
  // wait with a forced unwind, which stops here. Not returning from the handler is allowed
  // (rethrowing is only required of a handler that returns).
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_for_good();
  }
  coming_back.fetch_sub(1);
}

void park_store_callers_at_exit() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit));
}

}  // namespace zvo_py
