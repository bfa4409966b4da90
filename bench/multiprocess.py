"""The store across processes: a meta service process, and clients in other processes.

    python bench/multiprocess.py meta URL              the meta service (until SIGTERM)
    python bench/multiprocess.py client URL [DRAM|-] [NAME=VALUE...]
                                                      a client that takes commands on stdin
                                                      (- : no memory; NAME=VALUE: more
                                                      LocalConfig text members)
    python bench/multiprocess.py ray ROUNDS OBJECTS    the peer figure, printed as JSON

`run()` is what bench/run.py calls: it starts the meta service and the clients, drives them, and
stops them. The processes are:

- the holder: the only client that contributes memory; every object lives in its segments and
  it makes no call while the figures are measured;
- the writer: a client without memory, which puts (into the holder's segments);
- the readers: clients without memory, which read what the writer put; one for most figures,
  four at once for the aggregate figure.

So no figure reads or writes memory of the process that measures it. Every ratio is taken round
by round against memcpy (one `np.copyto` per object between preallocated arrays) measured in
the process that makes the measured calls. Reads are measured twice in every round, over keys
put for that round: the first read of each key by this reader, then a repeated read of the same
keys; a client may keep what it learned in the first read, so the two are separate figures.
"""
from __future__ import annotations

import glob
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from common import KiB, MiB, BenchFailure, Series, check_all  # noqa: E402
from store_bench import _wall_time, memcpy_objects, objects_for  # noqa: E402
import small_values  # noqa: E402

HOLDER_DRAM = "2GB"
SEGMENT_TAG = "memfd:zelvo-{pid}-"  # a client's segments are named after its process


def segments_still_mapped(pids) -> list:
    """Segments made by `pids` that some process still maps (every process that maps one shows
    it in its /proc/PID/maps)."""
    tags = [SEGMENT_TAG.format(pid=pid) for pid in pids]
    left = set()
    for maps in glob.glob("/proc/[0-9]*/maps"):
        try:
            with open(maps) as table:
                for line in table:
                    left.update(line.split()[-2] if line.rstrip().endswith("(deleted)")
                                else line.split()[-1] for tag in tags if tag in line)
        except OSError:
            continue
    return sorted(left)
REPLY_TIMEOUT_S = 300
SMALL_VALUE = 64  # bytes of each value of the small operations' keys


def crc_of(array: np.ndarray, size: int, count: int) -> list:
    return [zlib.crc32(memoryview(array[i * size:(i + 1) * size])) for i in range(count)]


def percentile(values: list, q: float) -> float:
    return float(np.percentile(np.asarray(values, dtype=np.float64), q))


# ---- the client process ------------------------------------------------------------------------

class Client:
    """One client of the meta service and the buffers it has registered; runs the commands."""

    def __init__(self, zvo, url: str, dram: str | None, settings: dict | None = None):
        config = zvo.LocalConfig()
        config.meta_service_url = url
        if dram:
            config.dram_size = dram
        config.client_retry_milliseconds = 10000
        config.client_timeout_seconds = 20
        for name, value in (settings or {}).items():
            setattr(config, name, value)
        self.store = zvo.DistributedObjectStore()
        check_all("setup", self.store.setup(config))
        check_all("init", self.store.init(0, dram is not None))
        self.buffers = {}
        self.refs = {}

    # -- buffers ---------------------------------------------------------------------------------

    def buffer(self, name: str, nbytes: int, seed: int | None = None) -> None:
        """A registered buffer, every page touched; random bytes from `seed`, else zeros."""
        if name in self.buffers and self.buffers[name].nbytes == nbytes:
            return
        array = np.empty(nbytes, dtype=np.uint8)
        array[:] = 0
        if seed is not None:
            array[:] = np.random.default_rng(seed).integers(0, 256, nbytes, dtype=np.uint8)
        check_all(f"register_buffer {name}", self.store.register_buffer(array.ctypes.data, nbytes))
        self.buffers[name] = array

    def _ref(self, nbytes: int, pair: int = 0) -> tuple:
        """Source and destination of the memcpy reference (not registered)."""
        if (nbytes, pair) not in self.refs:
            src = np.random.default_rng(100 + pair).integers(0, 256, nbytes, dtype=np.uint8)
            dst = np.empty(nbytes, dtype=np.uint8)
            dst[:] = 0
            self.refs[(nbytes, pair)] = (src, dst)
        return self.refs[(nbytes, pair)]

    def _ptrs(self, name: str, size: int, count: int) -> list:
        """Slot i of the buffer for object i; objects past the buffer's end wrap around."""
        array = self.buffers[name]
        slots = array.nbytes // size
        return [array.ctypes.data + (i % slots) * size for i in range(count)]

    # -- the writer ------------------------------------------------------------------------------

    def put(self, keys: list, size: int, buffer: str) -> list:
        """batch_put_from of keys from the buffer's slots; the CRC-32 of each value put."""
        check_all("batch_put_from (put)",
                  self.store.batch_put_from(keys, self._ptrs(buffer, size, len(keys)),
                                            [size] * len(keys)))
        array = self.buffers[buffer]
        slots = array.nbytes // size
        crcs = crc_of(array, size, min(slots, len(keys)))
        return [crcs[i % slots] for i in range(len(keys))]

    def remove(self, keys: list) -> None:
        check_all("remove_batch", self.store.remove_batch(keys))

    def put_round(self, prefix: str, size: int, count: int, buffer: str) -> dict:
        """One round of memcpy, put_from per key and batch_put_from, each into new keys."""
        src, dst = self._ref(size * count)
        ptrs = self._ptrs(buffer, size, count)
        out = {"memcpy": memcpy_objects(dst, src, size, count)}
        keys = [f"{prefix}/one/{i}" for i in range(count)]
        start = time.perf_counter()
        codes = [self.store.put_from(k, p, size) for k, p in zip(keys, ptrs)]
        out["put_from"] = time.perf_counter() - start
        check_all("put_from", codes)
        self.remove(keys)
        keys = [f"{prefix}/batch/{i}" for i in range(count)]
        start = time.perf_counter()
        codes = self.store.batch_put_from(keys, ptrs, [size] * count)
        out["batch_put_from"] = time.perf_counter() - start
        check_all("batch_put_from", codes)
        self.remove(keys)
        return out

    def put_small_round(self, prefix: str, size: int, count: int) -> list:
        """ns of each `put` of a `size`-byte value into a new key, each call timed alone (p50,
        p99); the keys are removed afterwards."""
        value = np.random.default_rng(11).integers(0, 256, size, dtype=np.uint8).tobytes()
        keys = [f"{prefix}/{i}" for i in range(count)]
        clock, put = time.perf_counter_ns, self.store.put
        samples, codes = [], []
        for key in keys:
            start = clock()
            codes.append(put(key, value))
            samples.append(clock() - start)
        check_all("put (small)", codes)
        self.remove(keys)
        return [percentile(samples, 50), percentile(samples, 99)]

    # -- the readers -----------------------------------------------------------------------------

    def _read_pass(self, op: str, keys: list, size: int, buffer: str) -> float:
        ptrs = self._ptrs(buffer, size, len(keys))
        start = time.perf_counter()
        if op == "get_into":
            codes = [self.store.get_into(k, p, size) for k, p in zip(keys, ptrs)]
        else:
            codes = self.store.batch_get_into(keys, ptrs, [size] * len(keys))
        seconds = time.perf_counter() - start
        check_all(f"{op} {size}", codes)
        return seconds

    def _verify(self, what: str, buffer: str, size: int, crcs: list) -> None:
        got = crc_of(self.buffers[buffer], size, len(crcs))
        if got != crcs:
            bad = sum(1 for a, b in zip(got, crcs) if a != b)
            raise BenchFailure(f"{what}: {bad} of {len(crcs)} values came back different")

    def read_round(self, op: str, keys: list, size: int, buffer: str,
                   crcs: list | None = None) -> dict:
        """memcpy, then a first read of keys this client never read, then the same keys again."""
        src, dst = self._ref(size * len(keys))
        out = {"memcpy": memcpy_objects(dst, src, size, len(keys))}
        for name in ("first", "repeated"):
            if crcs:
                self.buffers[buffer][:] = 0  # so that the check sees what this read wrote
            out[name] = self._read_pass(op, keys, size, buffer)
            if crcs:
                self._verify(f"{op} {size} ({name} read)", buffer, size, crcs)
        return out

    def read_at(self, when: float, keys: list, size: int, buffer: str) -> list:
        """get_into of each key, starting at `when` (time.perf_counter, the same clock in every
        process of the host); (start, end)."""
        while time.perf_counter() < when - 0.002:
            time.sleep(0.001)
        while time.perf_counter() < when:
            pass
        start = time.perf_counter()
        self._read_pass("get_into", keys, size, buffer)
        return [start, time.perf_counter()]

    def memcpy_threads(self, size: int, count: int) -> float:
        """Wall time of two threads each copying `count` objects of `size` bytes."""
        pairs = [self._ref(size * count, pair) for pair in (0, 1)]
        return _wall_time([lambda p=p: memcpy_objects(p[1], p[0], size, count) for p in pairs])

    def exist_round(self, keys: list, expect: int, passes=("first", "repeated")) -> dict:
        """ns per is_exist call (p50, p99), each call timed alone: the first asking of each key,
        then the same keys again."""
        out = {}
        clock, ask = time.perf_counter_ns, self.store.is_exist
        for name in passes:
            samples, answers = [], []
            for key in keys:
                start = clock()
                answers.append(ask(key))
                samples.append(clock() - start)
            check_all(f"is_exist ({name})", answers, expect)
            out[name] = [percentile(samples, 50), percentile(samples, 99)]
        return out

    def batch_exist_round(self, keys: list, expect: int) -> dict:
        """ns per key of one batch_is_exist call over keys, first asking and then again."""
        out = {}
        for name in ("first", "repeated"):
            start = time.perf_counter_ns()
            answers = self.store.batch_is_exist(keys)
            out[name] = (time.perf_counter_ns() - start) / len(keys)
            check_all(f"batch_is_exist ({name})", answers, expect)
        return out

    # -- small values beside Redis (small_values.py) ----------------------------------------------

    def redis_peer(self, port: int) -> None:
        """A redis-py client of the benchmark's Redis, in this process beside the store's."""
        import redis
        self.redis = redis.Redis(host="127.0.0.1", port=port)
        self.redis.ping()

    @staticmethod
    def _p50_p99(times: dict) -> dict:
        return {name: [percentile(ns, 50), percentile(ns, 99)] for name, ns in times.items()}

    def small_put_round(self, prefix: str, count: int, size: int) -> dict:
        """ns per call (p50, p99) of the writer's turns: put, SET, remove of absent keys."""
        return self._p50_p99(small_values.put_turns(self.store, self.redis, prefix, count, size))

    def small_get_round(self, prefix: str, count: int, size: int) -> dict:
        """ns per call (p50, p99) of the reader's turns: get and GET of the writer's keys."""
        return self._p50_p99(small_values.get_turns(self.store, self.redis, prefix, count, size))

    def small_forget(self, prefix: str, count: int) -> None:
        keys = small_values.keys_of(prefix, count)
        self.remove(keys)
        self.redis.delete(*keys)

    def close(self) -> None:
        for array in self.buffers.values():
            self.store.unregister_buffer(array.ctypes.data, array.nbytes)
        self.buffers.clear()
        check_all("close", self.store.close())


def serve_client(url: str, dram: str | None, settings: dict | None = None) -> int:
    """Answers one JSON command per line of stdin with one JSON line: {"result"} or {"error"}."""
    # The replies get a descriptor of their own: whatever the library prints goes to stderr.
    replies = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    import _pyzvo
    try:
        client = Client(_pyzvo, url, dram, settings)
    except BenchFailure as failure:
        replies.write(json.dumps({"error": str(failure)}) + "\n")
        return 1
    replies.write(json.dumps({"result": "ready"}) + "\n")
    for line in sys.stdin:
        request = json.loads(line)
        try:
            result = getattr(client, request["command"])(**request["args"])
            reply = {"result": result}
        except BenchFailure as failure:
            reply = {"error": str(failure)}
        replies.write(json.dumps(reply) + "\n")
        if request["command"] == "close":
            return 0
    return 0


def serve_meta(url: str) -> int:
    import _pyzvo
    config = _pyzvo.MetaConfig()
    config.meta_service_url = url
    config.log_level = "warn"
    code = _pyzvo.MetaService.setup(config)
    if code != 0:
        print(f"MetaService.setup answered {code}", file=sys.stderr)
        return 1
    return 0 if _pyzvo.MetaService.main() == 0 else 1


# ---- the peer: Ray's object store --------------------------------------------------------------

def ray_figures(rounds: int, count: int, size: int = MiB) -> dict:
    """get + copy into a preallocated array of objects another process put, against memcpy.

    A local Ray instance with a small object store; an actor (a worker process of its own) puts
    `count` new arrays of `size` bytes each round and hands back their references; this process
    reads each with `ray.get` (a read-only view of the shared object) and copies it into its
    preallocated array: first of each object, then again.
    """
    import ray

    ray.init(num_cpus=1, object_store_memory=max(256 * MiB, 4 * count * size),
             include_dashboard=False, log_to_driver=False, logging_level="error")
    try:
        @ray.remote
        class Writer:
            def __init__(self, nbytes, seed):
                self.source = np.random.default_rng(seed).integers(0, 256, nbytes, np.uint8)

            def put(self):
                # Wrapped in a list, so that the caller gets the references, not the values.
                return [[ray.put(self.source[i * size:(i + 1) * size]) for i in range(count)]]

        writer = Writer.remote(count * size, 11)
        expected = crc_of(np.random.default_rng(11).integers(0, 256, count * size, np.uint8),
                          size, count)
        dst = np.zeros(count * size, dtype=np.uint8)
        ref_src = np.random.default_rng(100).integers(0, 256, count * size, dtype=np.uint8)
        ref_dst = np.zeros(count * size, dtype=np.uint8)
        views = [dst[i * size:(i + 1) * size] for i in range(count)]

        def read(refs):
            start = time.perf_counter()
            for view, ref in zip(views, refs):
                np.copyto(view, ray.get(ref))
            return time.perf_counter() - start

        total = count * size
        figures = {"gbps": {k: Series() for k in ("memcpy", "first", "repeated")},
                   "ratio": {k: Series() for k in ("first", "repeated")}}
        for round_no in range(rounds + 1):
            refs = ray.get(writer.put.remote())[0]
            t_copy = memcpy_objects(ref_dst, ref_src, size, count)
            times = {}
            for name in ("first", "repeated"):
                dst[:] = 0
                times[name] = read(refs)
                if crc_of(dst, size, count) != expected:
                    raise BenchFailure(f"Ray get ({name} read): data came back different")
            del refs
            if round_no == 0:
                continue
            figures["gbps"]["memcpy"].add(total / t_copy / 1e9)
            for name, seconds in times.items():
                figures["gbps"][name].add(total / seconds / 1e9)
                figures["ratio"][name].add(t_copy / seconds)
        return {"version": ray.__version__, "objects": count, "size": size,
                **{k: {n: s.as_dict() for n, s in v.items()} for k, v in figures.items()}}
    finally:
        ray.shutdown()


# ---- the driver --------------------------------------------------------------------------------

class Process:
    """A client process driven over its stdin and stdout; its stderr goes to a file."""

    def __init__(self, name: str, argv: list, env: dict, log_dir: str, commands: bool = True):
        self.name = name
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE if commands else
                                     subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if commands else subprocess.DEVNULL,
                                     stderr=self.log, text=True, bufsize=1)

    def log_tail(self) -> str:
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()[-800:].strip()

    def reply(self, what: str):
        ready, _, _ = select.select([self.proc.stdout], [], [], REPLY_TIMEOUT_S)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            raise BenchFailure(f"{self.name} gave no answer to {what} (exit status "
                               f"{self.proc.poll()}): {self.log_tail()}")
        reply = json.loads(line)
        if "error" in reply:
            raise BenchFailure(f"{self.name}: {reply['error']}")
        return reply["result"]

    def send(self, command: str, **args) -> None:
        self.proc.stdin.write(json.dumps({"command": command, "args": args}) + "\n")

    def call(self, command: str, **args):
        self.send(command, **args)
        return self.reply(command)

    def stop(self, close: bool = True) -> None:
        if self.proc.poll() is None and close and self.proc.stdin:
            try:
                self.call("close")
            except (BenchFailure, OSError, ValueError):
                pass
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def _env() -> dict:
    """The environment of the processes: the same _pyzvo as this process imports."""
    import _pyzvo
    env = dict(os.environ)
    where = os.path.dirname(os.path.abspath(_pyzvo.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (where, env.get("PYTHONPATH")) if p)
    return env


class Cluster:
    """The meta service, the holder, the writer and the readers of one run."""

    def __init__(self, log_dir: str):
        from redis_peer import free_port
        self.log_dir = log_dir
        self.env = _env()
        self.url = f"tcp://127.0.0.1:{free_port()}"
        self.meta = Process("meta", [sys.executable, __file__, "meta", self.url], self.env,
                            log_dir, commands=False)
        self.clients = []
        try:
            self.holder = self.client("holder", HOLDER_DRAM)
            self.writer = self.client("writer")
            self.readers = [self.client("reader-0")]
        except BaseException:
            self.stop()
            raise

    def client(self, name: str, dram: str | None = None, settings: tuple = ()) -> Process:
        process = Process(name, [sys.executable, __file__, "client", self.url] +
                          ([dram or "-", *settings] if dram or settings else []), self.env,
                          self.log_dir)
        self.clients.append(process)
        process.reply("init")
        return process

    def pids(self) -> list:
        return [p.proc.pid for p in [self.meta] + self.clients]

    def stop(self) -> None:
        for process in reversed(self.clients):
            process.stop()
        self.meta.stop(close=False)


def reads(cluster: Cluster, rounds: int, op: str, size: int, count: int, seed: int) -> dict:
    """GB/s and ratio to memcpy of first and repeated reads of `count` objects of `size`."""
    writer, reader = cluster.writer, cluster.readers[0]
    writer.call("buffer", name="src", nbytes=count * size, seed=seed)
    reader.call("buffer", name="dst", nbytes=count * size)
    gbps = {k: Series() for k in ("memcpy", "first", "repeated")}
    ratio = {k: Series() for k in ("first", "repeated")}
    total = count * size
    for round_no in range(rounds + 1):  # round 0 warms up and checks the data; it is not kept
        keys = [f"mp/{op}/{size}/{round_no}/{i}" for i in range(count)]
        crcs = writer.call("put", keys=keys, size=size, buffer="src")
        times = reader.call("read_round", op=op, keys=keys, size=size, buffer="dst",
                            crcs=crcs if round_no == 0 else None)
        writer.call("remove", keys=keys)
        if round_no == 0:
            continue
        gbps["memcpy"].add(total / times["memcpy"] / 1e9)
        for name in ("first", "repeated"):
            gbps[name].add(total / times[name] / 1e9)
            ratio[name].add(times["memcpy"] / times[name])
    return {"op": op, "size": size, "objects": count, "gbps": gbps, "ratio": ratio}


def puts(cluster: Cluster, rounds: int, size: int, count: int, writer=None) -> dict:
    writer = writer or cluster.writer
    writer.call("buffer", name="src", nbytes=count * size, seed=5)
    ops = ("put_from", "batch_put_from")
    gbps = {k: Series() for k in ("memcpy",) + ops}
    ratio = {k: Series() for k in ops}
    total = count * size
    for round_no in range(rounds + 1):
        times = writer.call("put_round", prefix=f"mp/put/{round_no}", size=size, count=count,
                            buffer="src")
        if round_no == 0:
            continue
        gbps["memcpy"].add(total / times["memcpy"] / 1e9)
        for op in ops:
            gbps[op].add(total / times[op] / 1e9)
            ratio[op].add(times["memcpy"] / times[op])
    return {"size": size, "objects": count, "gbps": gbps, "ratio": ratio}


OWN_WRITER_DRAM = "1GB"
SMALL_PUT_VALUE = 100


def own_writer(cluster: Cluster):
    """A writer that holds memory of its own: a put of one replica lands in its own segment
    (room the service set aside for it ahead of need: one copy and one publish call)."""
    if not hasattr(cluster, "own_writer"):
        cluster.own_writer = cluster.client("own-writer", OWN_WRITER_DRAM)
    return cluster.own_writer


def copy_threads(cluster: Cluster, rounds: int, size: int = MiB, count: int = 64) -> dict:
    """One batch_get_into (a first read) and one batch_put_from of `count` objects of `size` by
    two clients without memory of their own, one with read_thread_pool_size and
    write_thread_pool_size 1 and one with 2, in the same rounds: the objects lie in the holder's
    segment, another process's. Each as a ratio to one thread's memcpy of the same bytes in the
    same process and round."""
    clients = {threads: cluster.client(f"threads-{threads}", settings=(
        f"read_thread_pool_size={threads}", f"write_thread_pool_size={threads}"))
        for threads in (1, 2)}
    cluster.writer.call("buffer", name="src", nbytes=count * size, seed=9)
    for client in clients.values():
        client.call("buffer", name="src", nbytes=count * size, seed=9)
        client.call("buffer", name="dst", nbytes=count * size)
    ratio = {threads: {op: Series() for op in ("batch_get_into", "batch_put_from")}
             for threads in clients}
    for round_no in range(rounds + 1):  # round 0 warms up and checks the data; it is not kept
        keys = [f"mp/threads/{round_no}/{i}" for i in range(count)]
        crcs = cluster.writer.call("put", keys=keys, size=size, buffer="src")
        order = sorted(clients, reverse=round_no % 2 == 1)
        reads = {threads: clients[threads].call("read_round", op="batch_get_into", keys=keys,
                                                size=size, buffer="dst",
                                                crcs=crcs if round_no == 0 else None)
                 for threads in order}
        cluster.writer.call("remove", keys=keys)
        writes = {threads: clients[threads].call("put_round", prefix=f"mp/threads/{threads}/"
                                                 f"{round_no}", size=size, count=count,
                                                 buffer="src")
                  for threads in order}
        if round_no == 0:
            continue
        for threads in clients:
            ratio[threads]["batch_get_into"].add(reads[threads]["memcpy"] / reads[threads]["first"])
            ratio[threads]["batch_put_from"].add(
                writes[threads]["memcpy"] / writes[threads]["batch_put_from"])
    return {"size": size, "objects": count, "ratio": ratio}


def own_memory_puts(cluster: Cluster, rounds: int, size: int, count: int) -> dict:
    """put_from and batch_put_from of the writer holding its own memory, against memcpy."""
    return puts(cluster, rounds, size, count, writer=own_writer(cluster))


def small_puts(cluster: Cluster, rounds: int, count: int = 1000) -> dict:
    """p50 and p99 of `put` of a 100-byte value across processes, each call timed alone: by the
    writer holding its own memory, and by the writer without memory (placed by the service in
    the holder's segment)."""
    out = {f"{who}_{q}_us": Series() for who in ("own", "memoryless") for q in ("p50", "p99")}
    for round_no in range(rounds + 1):
        for who, writer in (("own", own_writer(cluster)), ("memoryless", cluster.writer)):
            p50, p99 = writer.call("put_small_round", prefix=f"mp/small-put/{who}/{round_no}",
                                   size=SMALL_PUT_VALUE, count=count)
            if round_no == 0:
                continue
            out[f"{who}_p50_us"].add(p50 / 1e3)
            out[f"{who}_p99_us"].add(p99 / 1e3)
    return {"keys": count, "value_bytes": SMALL_PUT_VALUE, **out}


def small_ops(cluster: Cluster, rounds: int, count: int = 1000) -> dict:
    """is_exist (each call timed alone) and batch_is_exist of keys another process put, and
    is_exist of keys nobody put (answered from the shared directory too, no call to the
    service)."""
    writer, reader = cluster.writer, cluster.readers[0]
    writer.call("buffer", name="small", nbytes=2 * count * SMALL_VALUE, seed=4)
    names = ("exist_p50_us", "exist_p99_us", "batch_ns")
    out = {f"{n}_{w}": Series() for n in names for w in ("first", "repeated")}
    out.update({"missing_p50_us": Series(), "missing_p99_us": Series()})
    for round_no in range(rounds + 1):
        single = [f"mp/exist/{round_no}/one/{i}" for i in range(count)]
        batch = [f"mp/exist/{round_no}/batch/{i}" for i in range(count)]
        writer.call("put", keys=single + batch, size=SMALL_VALUE, buffer="small")
        one = reader.call("exist_round", keys=single, expect=1)
        many = reader.call("batch_exist_round", keys=batch, expect=1)
        missing = reader.call("exist_round", keys=[f"mp/missing/{round_no}/{i}"
                                                   for i in range(count)], expect=0,
                              passes=["first"])
        writer.call("remove", keys=single + batch)
        if round_no == 0:
            continue
        for when in ("first", "repeated"):
            out[f"exist_p50_us_{when}"].add(one[when][0] / 1e3)
            out[f"exist_p99_us_{when}"].add(one[when][1] / 1e3)
            out[f"batch_ns_{when}"].add(many[when])
        out["missing_p50_us"].add(missing["first"][0] / 1e3)
        out["missing_p99_us"].add(missing["first"][1] / 1e3)
    return {"keys": count, **out}


def four_readers(cluster: Cluster, rounds: int, size: int = MiB, per_reader: int = 64,
                 readers: int = 4) -> dict:
    """Four reader processes each get_into their own objects at once; aggregate bytes/s against
    two memcpy threads' aggregate (each thread copying as many bytes as one reader reads)."""
    while len(cluster.readers) < readers:
        cluster.readers.append(cluster.client(f"reader-{len(cluster.readers)}"))
    writer = cluster.writer
    writer.call("buffer", name="src", nbytes=per_reader * size, seed=9)
    for reader in cluster.readers:
        reader.call("buffer", name="dst", nbytes=per_reader * size)
    out = {k: Series() for k in ("memcpy2_gbps", "first_gbps", "repeated_gbps", "first_ratio",
                                 "repeated_ratio")}
    for round_no in range(rounds + 1):
        keys = [f"mp/four/{round_no}/{i}" for i in range(readers * per_reader)]
        writer.call("put", keys=keys, size=size, buffer="src")
        t_copy = cluster.readers[0].call("memcpy_threads", size=size, count=per_reader)
        spans = {}
        for name in ("first", "repeated"):
            when = time.perf_counter() + 0.2
            for r, reader in enumerate(cluster.readers):
                reader.send("read_at", when=when, keys=keys[r * per_reader:(r + 1) * per_reader],
                            size=size, buffer="dst")
            got = [reader.reply("read_at") for reader in cluster.readers]
            spans[name] = max(e for _, e in got) - min(s for s, _ in got)
        writer.call("remove", keys=keys)
        if round_no == 0:
            continue
        memcpy2 = 2 * per_reader * size / t_copy
        out["memcpy2_gbps"].add(memcpy2 / 1e9)
        for name, seconds in spans.items():
            aggregate = readers * per_reader * size / seconds
            out[f"{name}_gbps"].add(aggregate / 1e9)
            out[f"{name}_ratio"].add(aggregate / memcpy2)
    return {"readers": readers, "size": size, "per_reader": per_reader, **out}


def ray_peer(rounds: int, count: int, log_dir: str) -> dict:
    """Ray's figures from a process of its own (after the store's processes have gone)."""
    log = os.path.join(log_dir, "ray.log")
    with open(log, "w") as err:
        proc = subprocess.run([sys.executable, __file__, "ray", str(rounds), str(count)],
                              stdout=subprocess.PIPE, stderr=err, text=True, timeout=600,
                              env=_env())
    if proc.returncode != 0:
        with open(log) as f:
            raise BenchFailure(f"the Ray peer failed: {f.read()[-800:].strip()}")
    return json.loads(proc.stdout)


def run(rounds: int, step=print) -> dict:
    """Every figure of the group, in one run."""
    results = {}
    with tempfile.TemporaryDirectory(prefix="zvo-bench-mp-") as log_dir:
        step("multiprocess: meta service, holder, writer and reader processes")
        cluster = Cluster(log_dir)
        try:
            results["url"] = cluster.url
            results["holder_dram"] = HOLDER_DRAM
            results["reads"] = {}
            for op, size, seed in (("get_into", MiB, 1), ("batch_get_into", MiB, 2),
                                   ("get_into", 64 * KiB, 3)):
                step(f"multiprocess: {op} {size // KiB} KiB")
                count = objects_for(size)
                results["reads"][f"{op}/{size}"] = reads(cluster, rounds, op, size, count, seed)
            step("multiprocess: put_from and batch_put_from 1 MiB")
            results["puts"] = puts(cluster, rounds, MiB, objects_for(MiB))
            step("multiprocess: put_from and batch_put_from 1 MiB, writer holding its own memory")
            results["own_puts"] = own_memory_puts(cluster, rounds, MiB, objects_for(MiB))
            step("multiprocess: one call's copies over one and two threads")
            results["copy_threads"] = copy_threads(cluster, rounds)
            step("multiprocess: put of a 100-byte value, p50 and p99")
            results["small_puts"] = small_puts(cluster, rounds)
            step("multiprocess: is_exist, batch_is_exist, is_exist of missing keys")
            results["small"] = small_ops(cluster, rounds)
            results["small_values"] = small_values.measure(cluster, rounds, step)
            step("multiprocess: four readers at once")
            results["four_readers"] = four_readers(cluster, rounds)
        finally:
            cluster.stop()
        # What this run's processes left behind once they have gone (other processes on the
        # machine may have segments of their own there).
        results["segments_left"] = segments_still_mapped(cluster.pids())
        step("multiprocess: Ray's object store")
        results["ray"] = ray_peer(rounds, objects_for(MiB), log_dir)
    ours = results["reads"][f"get_into/{MiB}"]
    results["vs_ray"] = {
        name: {"ratio_of_ratios": ours["ratio"][name].median / results["ray"]["ratio"][name]
               ["median"],
               "ratio_of_gbps": ours["gbps"][name].median / results["ray"]["gbps"][name]
               ["median"]}
        for name in ("first", "repeated")}
    return results


def with_cluster(measure, rounds: int, step=print) -> dict:
    """`measure(cluster, rounds, step)` alone, with processes of its own (bench/run.py --only)."""
    with tempfile.TemporaryDirectory(prefix="zvo-bench-mp-") as log_dir:
        cluster = Cluster(log_dir)
        try:
            return measure(cluster, rounds, step)
        finally:
            cluster.stop()


def _setting(text: str):
    """A `name=value` setting's value as LocalConfig takes it: flags and numbers, else text."""
    if text in ("true", "false"):
        return text == "true"
    return int(text) if text.isdigit() else text


def main(argv: list) -> int:
    if len(argv) >= 2 and argv[0] == "meta":
        return serve_meta(argv[1])
    if len(argv) >= 2 and argv[0] == "client":
        dram = argv[2] if len(argv) > 2 and argv[2] != "-" else None
        return serve_client(argv[1], dram,
                            {name: _setting(value)
                             for name, value in (arg.split("=", 1) for arg in argv[3:])})
    if len(argv) == 3 and argv[0] == "ray":
        print(json.dumps(ray_figures(int(argv[1]), int(argv[2]))))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BenchFailure as failure:
        print(f"benchmark failed: {failure}", file=sys.stderr)
        sys.exit(1)
