// store_call.cpp: see store_call.h.
#include "store_call.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace zvo_py {
namespace {

// The process is on its way out and this thread has nothing left to do: it waits, with every
// signal blocked so that they reach the threads still working, until the process ends.
[[noreturn]] void park_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace

void retake_interpreter_lock(PyThreadState* state) noexcept {
  if (_Py_IsFinalizing()) park_for_good();
  // Finalization may begin while this thread waits for the lock; CPython then ends the thread
  // from inside the wait with a forced unwind, which stops here. Not returning from the handler
  // is allowed (rethrowing is only required of a handler that returns).
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_for_good();
  }
}

}  // namespace zvo_py
