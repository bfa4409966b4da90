"""The peer: a Redis server from the system's packages, on loopback, without persistence.

The benchmark starts its own server on a free port with a temporary directory and stops it
afterwards, so it neither needs nor touches a Redis that may run on the machine.
"""
from __future__ import annotations

import shutil
import socket
import subprocess
import tempfile
import time

import numpy as np

from common import BenchFailure, Series
from store_bench import fill, objects_for

REDIS_OPS = ("GET", "SET", "pipelined GET", "pipelined SET")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    def __init__(self, binary: str = "redis-server"):
        path = shutil.which(binary)
        if path is None:
            raise BenchFailure("redis-server not found: run scripts/install-system-deps.sh --bench")
        self.dir = tempfile.TemporaryDirectory(prefix="zvo-bench-redis-")
        self.port = free_port()
        self.proc = subprocess.Popen(
            [path, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir.name, "--daemonize", "no",
             "--logfile", f"{self.dir.name}/redis.log", "--maxmemory", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.version = subprocess.run([path, "--version"], capture_output=True,
                                      text=True).stdout.strip()

    def client(self):
        import redis
        deadline = time.monotonic() + 10
        while True:
            try:
                c = redis.Redis(host="127.0.0.1", port=self.port)
                c.ping()
                return c
            except redis.exceptions.ConnectionError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise BenchFailure("redis-server did not come up")
                time.sleep(0.05)

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.dir.cleanup()


def transfers(client, size: int, rounds: int, rng: np.random.Generator) -> dict:
    """GB/s of SET and GET, one command per object and pipelined, for objects of one size."""
    n = objects_for(size)
    src = np.empty(n * size, dtype=np.uint8)
    fill(src, rng)
    values = [memoryview(src[i * size:(i + 1) * size]) for i in range(n)]
    keys = [f"obj/{size}/{i}" for i in range(n)]

    def run_set():
        for k, v in zip(keys, values):
            client.set(k, v)

    def run_get():
        return [client.get(k) for k in keys]

    def run_pipelined_set():
        pipe = client.pipeline(transaction=False)
        for k, v in zip(keys, values):
            pipe.set(k, v)
        pipe.execute()

    def run_pipelined_get():
        pipe = client.pipeline(transaction=False)
        for k in keys:
            pipe.get(k)
        return pipe.execute()

    gbps = {op: Series() for op in REDIS_OPS}
    total = n * size
    for round_no in range(rounds + 1):
        client.flushall()
        times = {}
        start = time.perf_counter()
        run_set()
        times["SET"] = time.perf_counter() - start
        for op, fn in (("GET", run_get), ("pipelined GET", run_pipelined_get)):
            start = time.perf_counter()
            blobs = fn()
            times[op] = time.perf_counter() - start
            if any(b is None or len(b) != size for b in blobs):
                raise BenchFailure(f"redis {op} {size}: wrong answer")
        client.flushall()
        start = time.perf_counter()
        run_pipelined_set()
        times["pipelined SET"] = time.perf_counter() - start
        if round_no == 0:
            continue
        for op, seconds in times.items():
            gbps[op].add(total / seconds / 1e9)
    client.flushall()
    return {"objects": n, "gbps": gbps}


def head_to_head(client, store, size: int, rounds: int, rng: np.random.Generator) -> dict:
    """Store get_into against Redis GET of the same objects, round by round.

    Each round reads the same objects once from each, back to back, so the ratio of the round is
    not moved by other work on the machine changing between the two.
    """
    n = objects_for(size)
    io = store.registered(n * size)
    fill(io, rng)
    keys = [f"h2h/{size}/{i}" for i in range(n)]
    ptrs = [io.ctypes.data + i * size for i in range(n)]
    if store.client.batch_put_from(keys, ptrs, [size] * n) != [0] * n:
        raise BenchFailure("head-to-head: batch_put_from failed")
    pipe = client.pipeline(transaction=False)
    for i, k in enumerate(keys):
        pipe.set(k, memoryview(io[i * size:(i + 1) * size]))
    pipe.execute()

    out = {k: Series() for k in ("get_into", "GET", "ratio")}
    for round_no in range(rounds + 1):
        start = time.perf_counter()
        codes = [store.client.get_into(k, p, size) for k, p in zip(keys, ptrs)]
        t_store = time.perf_counter() - start
        start = time.perf_counter()
        blobs = [client.get(k) for k in keys]
        t_redis = time.perf_counter() - start
        if codes != [0] * n or any(b is None or len(b) != size for b in blobs):
            raise BenchFailure("head-to-head: a read failed")
        del blobs
        if round_no == 0:
            continue
        out["get_into"].add(n * size / t_store / 1e9)
        out["GET"].add(n * size / t_redis / 1e9)
        out["ratio"].add(t_redis / t_store)
    store.client.remove_batch(keys)
    client.delete(*keys)
    return {"size": size, "objects": n, **out}
