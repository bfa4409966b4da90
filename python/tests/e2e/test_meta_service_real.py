"""The meta service run for real: MetaService.main() in a Python process of its own runs until
SIGINT, answers 0, and gives the interpreter its own signal handling back."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

# The child prints its reports with a leading @ (the meta service logs to the same output). It
# watches the process-wide SIGINT disposition through libc: main() replacing it is the sign that
# the service runs and a signal will reach it rather than the interpreter.
CHILD = textwrap.dedent(
    """
    import ctypes, os, signal, sys, threading, time
    import _pyzvo

    # The interpreter installs its own SIGINT handling only over the default disposition: a
    # child of a shell's background job inherits SIGINT ignored, so install it here.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    libc = ctypes.CDLL(None, use_errno=True)

    def sigint_handler():
        action = ctypes.create_string_buffer(256)   # struct sigaction; the handler comes first
        assert libc.sigaction(2, None, action) == 0
        return ctypes.c_void_p.from_buffer(action).value

    config = _pyzvo.MetaConfig()
    config.meta_service_url = sys.argv[1]
    print("@setup", _pyzvo.MetaService.setup(config), flush=True)

    interpreter_handler = sigint_handler()
    ticks = []

    def announce_when_running():
        while sigint_handler() == interpreter_handler:
            time.sleep(0.01)
        print("@running", flush=True)
        while len(ticks) < 5:        # other Python threads go on while main() blocks
            ticks.append(time.monotonic())
            time.sleep(0.01)

    watcher = threading.Thread(target=announce_when_running)
    watcher.start()
    result = _pyzvo.MetaService.main()
    watcher.join()
    print("@main", result, flush=True)
    print("@restored", sigint_handler() == interpreter_handler, flush=True)
    print("@ticks", len(ticks), flush=True)
    try:
        os.kill(os.getpid(), 2)          # the interpreter's own handling is back
        time.sleep(1)
        print("@interrupt", "missed", flush=True)
    except KeyboardInterrupt:
        print("@interrupt", "raised", flush=True)
    """
)


def next_report(child):
    """The child's next own line; the meta service's log shares its standard output."""
    for line in child.stdout:
        if line.startswith("@"):
            return line.strip()
    return None


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
def test_main_runs_until_a_signal_then_answers_0_and_restores_handlers(store_url, stop):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, store_url],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )
    try:
        assert next_report(child) == "@setup 0"
        assert next_report(child) == "@running"
        child.send_signal(stop)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    reports = dict(line.split(" ", 1) for line in out.splitlines() if line.startswith("@"))
    assert reports == {
        "@main": "0",
        "@restored": "True",
        "@ticks": "5",
        "@interrupt": "raised",
    }, err
    assert child.returncode == 0, err
