"""The interpreter exits cleanly while daemon threads are inside store calls.

When the main thread returns, the interpreter finalizes while daemon threads may still be
copying objects inside the store with the interpreter lock released. Such a thread must never
bring the process down when its store call returns: every run exits with status 0 and nothing
about a terminate or an abort on stderr.
"""
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

# Daemon threads loop over mixed calls on one handle; the main thread returns once every thread
# has gone round a few times, so that finalization meets threads inside the store.
SCRIPT = textwrap.dedent("""
    import atexit, ctypes, sys, threading
    import _pyzvo

    url, close_at_exit = sys.argv[1], sys.argv[2] == "close"
    config = _pyzvo.LocalConfig()
    config.meta_service_url = url
    config.dram_size = "256MB"
    store = _pyzvo.DistributedObjectStore()
    assert store.setup(config) == 0 and store.init(0) == 0
    big = 4 << 20
    for i in range(4):
        assert store.put(f"big{i}", bytes([i]) * big) == 0
    landing = bytearray(big)
    address = ctypes.addressof((ctypes.c_char * big).from_buffer(landing))
    assert store.register_buffer(address, big) == 0
    if close_at_exit:
        atexit.register(store.close)

    rounds = [0] * 6
    started = threading.Barrier(len(rounds) + 1)

    def reader(slot):
        started.wait()
        while True:
            store.get(f"big{slot % 4}")
            rounds[slot] += 1

    def mixed(slot):
        started.wait()
        n = 0
        while True:
            n += 1
            store.get_into(f"big{n % 4}", address, big)
            key = f"small{slot}/{n}"
            store.put(key, b"x" * 1000)
            store.is_exist(key)
            store.get_batch([key, "big1"])
            store.remove(key)
            rounds[slot] += 1

    for slot in range(len(rounds)):
        target = reader if slot % 2 == 0 else mixed
        threading.Thread(target=target, args=(slot,), daemon=True).start()
    started.wait()
    while min(rounds) < 3:
        threading.Event().wait(0.002)
    """)

RUNS = 20
AT_ONCE = 4  # runs in flight together


def interpreter_own_crash(returncode, err):
    """True for a crash of CPython 3.10 itself: a daemon thread running plain Python code while
    the interpreter finalizes can fault inside the interpreter lock's code (about 1 run in 100 of
    six daemon threads looping over dict and bytes operations, with no extension loaded). Such a
    thread was between store calls, and the backtrace (printed by the transport library's fault
    handler) shows only the interpreter's and libc's frames above the signal's. A thread coming
    back from a store call has this module's frames on its stack."""
    if returncode != -signal.SIGSEGV or "==== backtrace" not in err:
        return False
    frames = [line for line in err.splitlines() if re.match(r"\s*\d+\s+/", line)]
    above_signal = [f for f in frames if "ucs_handle_error" not in f and "libucs" not in f]
    return bool(above_signal) and all("libpython" in f or "libc.so" in f for f in above_signal)


@pytest.fixture(scope="module")
def script(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit") / "busy_threads.py"
    path.write_text(SCRIPT)
    return str(path)


@pytest.mark.parametrize("at_exit", ["return", "close"])
def test_interpreter_exit_with_threads_inside_store_calls(script, at_exit):
    failures = []
    for first in range(0, RUNS, AT_ONCE):
        runs = [subprocess.Popen(
                    [sys.executable, script, f"local://exit-{os.getpid()}-{at_exit}-{i}", at_exit],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for i in range(first, min(RUNS, first + AT_ONCE))]
        for run in runs:
            _, err = run.communicate(timeout=60)
            if interpreter_own_crash(run.returncode, err):
                continue
            if run.returncode != 0 or "terminate" in err or "Abort" in err:
                failures.append((run.returncode, err.strip()[-1500:]))
    assert failures == [], f"{len(failures)} of {RUNS} runs failed, first: {failures[0]}"
