"""The LMCache backend through LMCache's own storage code (its configuration, its plug-in
loading, its connector factory and local CPU backend), one process writing and another reading.
"""
import json
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def _run(url, mode, n, seed, ask=None, timeout=300):
    argv = [sys.executable, os.path.join(HERE, "lmcache_proc.py"), url, mode, str(n), str(seed)]
    if ask is not None:
        argv.append(str(ask))
    start = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), time.monotonic() - start


@pytest.fixture(scope="module")
def lmcache_url(meta):
    return "zelvo://" + meta.url[len("tcp://"):]


def test_chunks_written_by_one_process_are_read_by_another(lmcache_url):
    put, _ = _run(lmcache_url, "put", 3, seed=7)
    assert put["counters"] == {"written_chunks": 3}
    # The reader asks for a fourth chunk nobody wrote.
    got, _ = _run(lmcache_url, "get", 3, seed=7, ask=4)
    assert got["exists"] == [True, True, True, False]
    assert got["contains"] == 3
    assert got["match"] == [True, True, True, False]
    assert got["tokens"] == [16, 16, 8, 0]    # the last chunk written was a partial one


def test_store_down_reads_as_absent(meta, lmcache_url):
    """With the meta service gone, lookups answer "absent" instead of failing LMCache."""
    _run(lmcache_url, "put", 2, seed=9)
    meta.keeper.kill()
    meta.kill()
    got, elapsed = _run(lmcache_url, "get", 2, seed=9)
    assert got["exists"] == [False, False]
    assert got["contains"] == 0
    assert got["match"] == [False, False]
    assert got["counters"].get("read_chunks", 0) == 0
