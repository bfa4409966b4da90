#!/usr/bin/env python3
"""Two inference engines sharing a KV-cache prefix through a meta service: what the store is for.

Three processes on this machine:

  meta service   `zelvo-meta`: the index of every block, where it lives, leases, eviction.
                 It holds no byte of the cache.
  engine A       serves request 1 (a system prompt shared by every request, then a question):
                 computes the KV blocks of all its tokens and saves them in the store
                 (batch_put_from_layers), straight from its paged cache array.
  engine B       serves request 2 (the same system prompt, another question): asks which of its
                 blocks are stored already (batch_is_exist), loads that prefix into its own
                 cache (batch_get_into_layers) instead of computing it, and checks every byte
                 against what A computed.

The bytes move between the engines' memory through shared memory; the service only answers where
they are. A block's key chains the hashes of every token before it, so a key found means the
whole prefix up to it is the same. "Computing" a block here fills it with values derived from
its key, so B can check what it loaded without asking A.

    python examples/kv_cache_share.py                    # starts its own meta service
    python examples/kv_cache_share.py --meta-url tcp://127.0.0.1:50051   # uses a running one
    python examples/kv_cache_share.py --short            # small shapes (the tests run this)

Exit status 0 when every check passed, 1 otherwise.
"""
from __future__ import annotations

import argparse
import errno
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np

HOST_TO_STORE = 3
STORE_TO_HOST = 2
MEDIA = {0: "device tier (hbm_size)", 1: "DRAM tier (dram_size)"}
STARTUP_S = 30


class Shape:
    """The paged cache: layers x (key, value) x blocks x tokens-per-block x heads x head-size,
    float16. One block (one page of tokens, all layers) is one object in the store."""

    def __init__(self, short: bool):
        if short:
            self.layers, self.tokens, self.heads, self.head_size = 4, 16, 2, 64
            self.shared_blocks, self.own_blocks = 8, 4
        else:
            self.layers, self.tokens, self.heads, self.head_size = 16, 16, 8, 128
            self.shared_blocks, self.own_blocks = 48, 16
        self.blocks = self.shared_blocks + self.own_blocks
        self.segment_bytes = self.tokens * self.heads * self.head_size * 2
        self.block_bytes = self.segment_bytes * self.layers * 2
        self.dram = f"{max(16, 2 * self.blocks * self.block_bytes >> 20)}MB"


class Engine:
    """One engine's cache array, registered with its store handle."""

    def __init__(self, shape: Shape, url: str, name: str):
        import _pyzvo
        self.shape = shape
        self.cache = np.zeros((shape.layers, 2, shape.blocks, shape.tokens, shape.heads,
                               shape.head_size), dtype=np.float16)
        config = _pyzvo.LocalConfig()
        config.meta_service_url = url
        config.dram_size = shape.dram
        config.backend_id = name
        self.store = _pyzvo.DistributedObjectStore()
        check("setup", self.store.setup(config))
        check("init", self.store.init(0))
        check("register_buffer", self.store.register_buffer(self.cache.ctypes.data,
                                                            self.cache.nbytes))

    def segments(self, slots):
        """Per block slot: the addresses of its layers' key and value pieces, and their sizes."""
        ptrs = [[self.cache[layer, kv, slot].ctypes.data
                 for layer in range(self.shape.layers) for kv in range(2)] for slot in slots]
        return ptrs, [[self.shape.segment_bytes] * len(p) for p in ptrs]

    def compute(self, key: str, slot: int) -> None:
        """The model's work for one block, stood in for by values derived from its key."""
        self.cache[:, :, slot] = computed_block(self.shape, key)

    def close(self) -> None:
        self.store.unregister_buffer(self.cache.ctypes.data, self.cache.nbytes)
        check("close", self.store.close())


def computed_block(shape: Shape, key: str) -> np.ndarray:
    seed = int.from_bytes(hashlib.sha256(key.encode()).digest()[:8], "little")
    values = np.random.default_rng(seed).standard_normal(
        (shape.layers, 2, shape.tokens, shape.heads, shape.head_size), dtype=np.float32)
    return values.astype(np.float16)


def block_keys(model: str, tokens: np.ndarray, per_block: int) -> list:
    """Prefix-chained block hashes: a block's key names every token before it as well."""
    keys, digest = [], hashlib.sha256(model.encode()).digest()
    for start in range(0, len(tokens), per_block):
        digest = hashlib.sha256(digest + tokens[start:start + per_block].tobytes()).digest()
        keys.append(f"kv/{model}/{digest.hex()[:32]}")
    return keys


def requests(shape: Shape, tag: str):
    """Token ids of request 1 and request 2: one system prompt, two different questions."""
    rng = np.random.default_rng(7)
    system = rng.integers(0, 32000, shape.shared_blocks * shape.tokens, dtype=np.int32)
    questions = [rng.integers(0, 32000, shape.own_blocks * shape.tokens, dtype=np.int32)
                 for _ in range(2)]
    model = f"demo-7b-{tag}"  # a run of its own: keys of an earlier run never count
    return [block_keys(model, np.concatenate([system, q]), shape.tokens) for q in questions]


class Failure(Exception):
    pass


def check(what: str, code: int, want: int = 0) -> None:
    if code != want:
        name = errno.errorcode.get(-code, "") if code < 0 else ""
        text = f"{code} ({name}: {os.strerror(-code)})" if name else str(code)
        raise Failure(f"{what} answered {text}, expected {want}")


def report(**fields) -> None:
    print("@" + json.dumps(fields), flush=True)


# ---- engine A: compute request 1 and save its blocks --------------------------------------------

def run_writer(shape: Shape, url: str, tag: str) -> None:
    keys = requests(shape, tag)[0]
    engine = Engine(shape, url, "engine-a")
    slots = list(range(shape.blocks))
    t0 = time.perf_counter()
    for slot, key in zip(slots, keys):
        engine.compute(key, slot)
    computed_s = time.perf_counter() - t0
    ptrs, sizes = engine.segments(slots)
    t0 = time.perf_counter()
    codes = engine.store.batch_put_from_layers(keys, ptrs, sizes, HOST_TO_STORE)
    saved_s = time.perf_counter() - t0
    for key, code in zip(keys, codes):
        check(f"batch_put_from_layers {key}", code)
    info = engine.store.get_key_info(keys[0])
    report(stage="saved", blocks=len(keys), bytes=len(keys) * shape.block_bytes,
           computed_s=computed_s, saved_s=saved_s,
           service=engine.store.get_local_service_id(),
           first_key=keys[0], placement=[info.loc_list(), info.type_list()])
    # The blocks live in this process's memory: stay until the other engine has read them.
    sys.stdin.readline()
    engine.close()
    report(stage="closed")


# ---- engine B: find request 2's cached prefix, load it, check it --------------------------------

def run_reader(shape: Shape, url: str, tag: str) -> None:
    first, keys = requests(shape, tag)
    engine = Engine(shape, url, "engine-b")
    t0 = time.perf_counter()
    found = engine.store.batch_is_exist(keys)
    lookup_s = time.perf_counter() - t0
    if any(code not in (0, 1) for code in found):
        raise Failure(f"batch_is_exist answered an error: {found}")
    prefix = 0
    while prefix < len(found) and found[prefix] == 1:
        prefix += 1
    if prefix != shape.shared_blocks or any(found[prefix:]):
        raise Failure(f"expected the {shape.shared_blocks} blocks of the system prompt, and "
                      f"nothing after them, to be cached: {found}")
    slots = list(range(prefix))
    ptrs, sizes = engine.segments(slots)
    t0 = time.perf_counter()
    codes = engine.store.batch_get_into_layers(keys[:prefix], ptrs, sizes, STORE_TO_HOST)
    loaded_s = time.perf_counter() - t0
    for key, code in zip(keys, codes):
        check(f"batch_get_into_layers {key}", code)
    for slot, key in zip(slots, keys):
        want = computed_block(shape, key).view(np.uint16)  # raw bits: NaNs compare equal
        if not np.array_equal(engine.cache[:, :, slot].view(np.uint16), want):
            raise Failure(f"block {slot} ({key}) came back different from what engine A computed")
    if first[:prefix] != keys[:prefix] or first[prefix] == keys[prefix]:
        raise Failure("the two requests' keys do not share exactly the system prompt")
    t0 = time.perf_counter()
    for slot in range(prefix, shape.blocks):  # only the question is computed here
        engine.compute(keys[slot], slot)
    computed_s = time.perf_counter() - t0
    engine.close()
    report(stage="loaded", asked=len(keys), prefix=prefix, bytes=prefix * shape.block_bytes,
           lookup_s=lookup_s, loaded_s=loaded_s, computed_s=computed_s, checked=True)


# ---- the conductor ---------------------------------------------------------------------------

def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def meta_command() -> list:
    script = os.path.join(os.path.dirname(sys.executable), "zelvo-meta")
    return [script] if os.access(script, os.X_OK) else [sys.executable, "-m", "zvo_meta_cli"]


class Child:
    """A process whose @-lines are reports and whose other lines are shown with a prefix."""

    def __init__(self, label: str, argv: list, stdin=False):
        self.label = label
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                        text=True, errors="replace")
        self.reports, self.lines = [], []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.process.stdout:
            line = line.rstrip("\n")
            with self._cond:
                if line.startswith("@"):
                    self.reports.append(json.loads(line[1:]))
                else:
                    self.lines.append(line)
                    print(f"    [{self.label}] {line}", flush=True)
                self._cond.notify_all()
        with self._cond:
            self.reports.append(None)  # the end
            self._cond.notify_all()

    def next_report(self, timeout: float = 120) -> dict:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.reports:
                if not self._cond.wait(max(0.0, deadline - time.monotonic())):
                    raise Failure(f"{self.label} did not report in {timeout:.0f} s")
            answer = self.reports.pop(0)
        if answer is None:
            raise Failure(f"{self.label} ended with status {self.process.wait()} before "
                          "reporting")
        return answer

    def say(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait(self, timeout: float = 60) -> int:
        try:
            return self.process.wait(timeout)
        finally:
            self._reader.join(5)

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def start_meta(url: str) -> Child:
    host, port = url[len("tcp://"):].rsplit(":", 1)
    meta = Child("meta service", meta_command() + ["--url", url, "--log-level", "warn"])
    deadline = time.monotonic() + STARTUP_S
    while True:
        if meta.process.poll() is not None:
            raise Failure(f"the meta service exited with {meta.process.returncode}")
        try:
            socket.create_connection((host, int(port)), timeout=0.2).close()
            return meta
        except OSError:
            if time.monotonic() > deadline:
                meta.kill()
                raise Failure(f"the meta service does not listen on {url}")
            time.sleep(0.05)


def conduct(args) -> None:
    shape = Shape(args.short)
    started = time.perf_counter()
    print("KV-cache sharing between two engine processes through a meta service")
    print(f"  model: {shape.layers} layers, {shape.heads} heads of {shape.head_size}; "
          f"a block is {shape.tokens} tokens = {2 * shape.layers} segments of "
          f"{shape.segment_bytes // 1024} KiB = {shape.block_bytes / 2**20:.2f} MiB")
    print(f"  request 1 and request 2: the same system prompt ({shape.shared_blocks} blocks), "
          f"then a question of their own ({shape.own_blocks} blocks)")
    meta = None
    url = args.meta_url
    if url:
        print(f"\n1. using the meta service at {url}")
    else:
        url = f"tcp://127.0.0.1:{free_port()}"
        print(f"\n1. start a meta service: zelvo-meta --url {url}")
        meta = start_meta(url)
    tag = f"{os.getpid()}-{int(time.time())}"
    me = [sys.executable, os.path.abspath(__file__), "--meta-url", url, "--tag", tag]
    if args.short:
        me.append("--short")
    writer = reader = None
    try:
        print("\n2. engine A serves request 1: computes its KV blocks and saves them "
              "(batch_put_from_layers)")
        writer = Child("engine A", me + ["--role", "writer"], stdin=True)
        saved = writer.next_report()
        mib = saved["bytes"] / 2**20
        print(f"  computed {saved['blocks']} blocks in {saved['computed_s'] * 1e3:.1f} ms; "
              f"saved {mib:.1f} MiB in {saved['saved_s'] * 1e3:.1f} ms "
              f"({saved['bytes'] / saved['saved_s'] / 1e9:.2f} GB/s, the first touches of "
              "fresh shared memory included)")
        locs, types = saved["placement"]
        where = ", ".join(f"service {loc}'s {MEDIA.get(t, f'medium {t}')}"
                          for loc, t in zip(locs, types))
        print(f"  block 0 lives in {where} (engine A is service {saved['service']})")

        print("\n3. engine B serves request 2: finds its cached prefix (batch_is_exist), loads "
              "it (batch_get_into_layers), checks every byte")
        reader = Child("engine B", me + ["--role", "reader"])
        loaded = reader.next_report()
        tokens = shape.tokens
        print(f"  asked for {loaded['asked']} blocks in {loaded['lookup_s'] * 1e6:.0f} µs: "
              f"the first {loaded['prefix']} are cached, so {loaded['prefix'] * tokens} of "
              f"{loaded['asked'] * tokens} tokens need no prefill")
        print(f"  loaded {loaded['bytes'] / 2**20:.1f} MiB in {loaded['loaded_s'] * 1e3:.1f} ms "
              f"({loaded['bytes'] / loaded['loaded_s'] / 1e9:.2f} GB/s) from engine A's memory; "
              f"every byte equals what engine A computed")
        print(f"  computed only its own {shape.blocks - loaded['prefix']} blocks "
              f"({loaded['computed_s'] * 1e3:.1f} ms)")
        if reader.wait() != 0:
            raise Failure(f"engine B exited with {reader.process.returncode}")

        print("\n4. engine A leaves (its blocks leave the store with it)")
        writer.say("done")
        writer.next_report()
        if writer.wait() != 0:
            raise Failure(f"engine A exited with {writer.process.returncode}")
    finally:
        for child in (reader, writer):
            if child is not None:
                child.kill()
        if meta is not None:
            meta.process.send_signal(signal.SIGTERM)
            status = meta.wait()
            if status != 0:
                raise Failure(f"the meta service exited with {status}")
    if meta is not None:
        print("  meta service stopped (SIGTERM), status 0")
    print(f"\nall checks passed in {time.perf_counter() - started:.1f} s")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--meta-url", help="a running meta service (tcp://HOST:PORT); "
                        "default: start one on a free loopback port")
    parser.add_argument("--short", action="store_true", help="small shapes, for tests")
    parser.add_argument("--role", choices=("writer", "reader"), help=argparse.SUPPRESS)
    parser.add_argument("--tag", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.meta_url and not args.meta_url.startswith("tcp://"):
        parser.error("--meta-url must be tcp://HOST:PORT: other processes cannot join "
                     f"{args.meta_url}")
    try:
        if args.role == "writer":
            run_writer(Shape(args.short), args.meta_url, args.tag)
        elif args.role == "reader":
            run_reader(Shape(args.short), args.meta_url, args.tag)
        else:
            conduct(args)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr if args.role is None else sys.stdout,
              flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
