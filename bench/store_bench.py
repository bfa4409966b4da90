"""Measurements of the store client and of memcpy, its ceiling, in the same process and round.

Every comparison with the ceiling is made round by round: a round measures memcpy and then the
store operation over the same sizes, and the ratio of that round is taken. The figure reported
is the median ratio over the rounds (with min and max), which keeps the comparison fair when
other work on the machine speeds up or slows down between rounds.
"""
from __future__ import annotations

import resource
import threading
import time

import numpy as np

from common import BenchFailure, MiB, Series, check_all, timed

MEDIA_DRAM = 1


def objects_for(size: int, target_bytes: int = 64 * MiB, most: int = 1024) -> int:
    """How many objects of one size a round moves: about target_bytes, within [4, most]."""
    return max(4, min(most, target_bytes // size))


def fill(array: np.ndarray, rng: np.random.Generator) -> None:
    array.view(np.uint8).reshape(-1)[:] = rng.integers(0, 256, array.nbytes, dtype=np.uint8)


class Store:
    """One initialised client of the in-process store, with the buffers it has registered."""

    def __init__(self, zvo, dram_size: str, name: str = "bench"):
        config = zvo.LocalConfig()
        config.meta_service_url = f"local://{name}"
        config.dram_size = dram_size
        self.client = zvo.DistributedObjectStore()
        check_all("setup", self.client.setup(config))
        check_all("init", self.client.init(0))
        self._registered = []

    def registered(self, nbytes: int) -> np.ndarray:
        array = np.empty(nbytes, dtype=np.uint8)
        array[:] = 0  # touch every page before it is measured
        check_all("register_buffer", self.client.register_buffer(array.ctypes.data, nbytes))
        self._registered.append(array)
        return array

    def close(self) -> None:
        for array in self._registered:
            self.client.unregister_buffer(array.ctypes.data, array.nbytes)
        self._registered.clear()
        self.client.remove_all()
        self.client.close()


def memcpy_objects(dst: np.ndarray, src: np.ndarray, size: int, n: int) -> float:
    """The ceiling: n object copies of `size` bytes between preallocated arrays, one call each."""
    dst_views = [dst[i * size:(i + 1) * size] for i in range(n)]
    src_views = [src[i * size:(i + 1) * size] for i in range(n)]
    start = time.perf_counter()
    for d, s in zip(dst_views, src_views):
        np.copyto(d, s)
    return time.perf_counter() - start


# ---- single-object and batch transfers ----------------------------------------------------------

TRANSFER_OPS = ("get_into", "batch_get_into", "get", "get_dropped", "put_from", "batch_put_from",
                "put")
WRITE_OPS = ("put_from", "batch_put_from", "put")


def transfers(store: Store, size: int, rounds: int, rng: np.random.Generator) -> dict:
    """GB/s of memcpy and of each transfer op for objects of one size, and each op's ratio."""
    client = store.client
    n = objects_for(size)
    io = store.registered(n * size)
    fill(io, rng)
    ceiling_src = np.empty(n * size, dtype=np.uint8)
    fill(ceiling_src, rng)
    ceiling_dst = np.zeros(n * size, dtype=np.uint8)

    ptrs = [io.ctypes.data + i * size for i in range(n)]
    sizes = [size] * n
    stored = [f"obj/{size}/{i}" for i in range(n)]
    check_all("batch_put_from (preload)", client.batch_put_from(stored, ptrs, sizes))
    reference = io.copy()
    values = [memoryview(io[i * size:(i + 1) * size]) for i in range(n)]
    written = {op: [f"{op}/{size}/{i}" for i in range(n)] for op in TRANSFER_OPS}

    def run_get_into():
        codes = [client.get_into(k, p, size) for k, p in zip(stored, ptrs)]
        return codes

    def run_get():
        # The values stay alive, as when a caller keeps what it read.
        blobs = [client.get(k) for k in stored]
        return [0 if len(b) == size else -1 for b in blobs]

    def run_get_dropped():
        # Each value is let go before the next read, as when a caller consumes it at once:
        # the allocator then hands the same memory out again.
        return [0 if len(client.get(k)) == size else -1 for k in stored]

    def run_put_from():
        keys = written["put_from"]
        return [client.put_from(k, p, size) for k, p in zip(keys, ptrs)]

    def run_put():
        keys = written["put"]
        return [client.put(k, v) for k, v in zip(keys, values)]

    runs = {
        "get_into": run_get_into,
        "batch_get_into": lambda: client.batch_get_into(stored, ptrs, sizes),
        "get": run_get,
        "get_dropped": run_get_dropped,
        "put_from": run_put_from,
        "batch_put_from": lambda: client.batch_put_from(written["batch_put_from"], ptrs, sizes),
        "put": run_put,
    }

    gbps = {op: Series() for op in ("memcpy",) + TRANSFER_OPS}
    ratio = {op: Series() for op in TRANSFER_OPS}
    total = n * size
    for round_no in range(rounds + 1):  # round 0 warms up and checks data; it is not kept
        t_copy = memcpy_objects(ceiling_dst, ceiling_src, size, n)
        results = {}
        for op in TRANSFER_OPS:
            if op not in WRITE_OPS and round_no == 0:
                io[:] = 0  # so that the check below sees what the read wrote
            start = time.perf_counter()
            codes = runs[op]()
            seconds = time.perf_counter() - start
            check_all(f"{op} {size}", codes)
            if op in ("get_into", "batch_get_into") and round_no == 0:
                if not np.array_equal(io, reference):
                    raise BenchFailure(f"{op} {size}: data came back different")
            if op in WRITE_OPS:
                check_all(f"remove_batch after {op}", client.remove_batch(written[op]))
            results[op] = seconds
        if round_no == 0:
            continue
        gbps["memcpy"].add(total / t_copy / 1e9)
        for op, seconds in results.items():
            gbps[op].add(total / seconds / 1e9)
            ratio[op].add(t_copy / seconds)
    check_all("remove_batch", client.remove_batch(stored))
    return {"objects": n, "gbps": gbps, "ratio": ratio}


# ---- layered transfers --------------------------------------------------------------------------

def layered(store: Store, rounds: int, rng: np.random.Generator, keys: int = 32,
            layers: int = 64, segment: int = 32 * 1024) -> dict:
    """Batch layered put and get of `keys` objects of `layers` segments each.

    The caller's memory is laid out as an inference engine's cache is: layer-major, so one
    key's segments are `keys * segment` bytes apart. The ceiling is the same scatter/gather done
    by numpy in one strided copy (contiguous runs of `segment` bytes).
    """
    client = store.client
    io = store.registered(layers * keys * segment)
    fill(io, rng)
    cache = io.reshape(layers, keys, segment)
    gathered = np.empty((keys, layers, segment), dtype=np.uint8)
    ceiling_src = np.empty_like(cache)
    fill(ceiling_src, rng)

    names = [f"layered/{i}" for i in range(keys)]
    ptrs = [[cache[j, i].ctypes.data for j in range(layers)] for i in range(keys)]
    sizes = [[segment] * layers for _ in range(keys)]
    reference = io.copy()
    total = keys * layers * segment

    gbps = {op: Series() for op in ("memcpy", "batch_put_from_layers", "batch_get_into_layers")}
    ratio = {op: Series() for op in ("batch_put_from_layers", "batch_get_into_layers")}
    for round_no in range(rounds + 1):
        t_copy = timed(lambda: np.copyto(gathered, ceiling_src.transpose(1, 0, 2)))
        if round_no == 0:
            io[:] = reference
        t_put = timed(lambda: check_all("batch_put_from_layers",
                                        client.batch_put_from_layers(names, ptrs, sizes)))
        if round_no == 0:
            io[:] = 0  # so that the check below sees what the read wrote
        t_get = timed(lambda: check_all("batch_get_into_layers",
                                        client.batch_get_into_layers(names, ptrs, sizes)))
        if round_no == 0 and not np.array_equal(io, reference):
            raise BenchFailure("batch_get_into_layers: data came back different")
        check_all("remove_batch (layered)", client.remove_batch(names))
        if round_no == 0:
            continue
        gbps["memcpy"].add(total / t_copy / 1e9)
        for op, seconds in (("batch_put_from_layers", t_put), ("batch_get_into_layers", t_get)):
            gbps[op].add(total / seconds / 1e9)
            ratio[op].add(t_copy / seconds)
    return {"keys": keys, "layers": layers, "segment": segment, "gbps": gbps, "ratio": ratio}


# ---- two threads against one --------------------------------------------------------------------

def _wall_time(workers: list) -> float:
    """Runs the workers on threads started together; wall time from start to the last end."""
    barrier = threading.Barrier(len(workers))
    spans = [None] * len(workers)
    errors = []

    def body(i, work):
        barrier.wait()
        start = time.perf_counter()
        try:
            work()
        except BaseException as error:  # reported on the main thread
            errors.append(error)
        spans[i] = (start, time.perf_counter())

    threads = [threading.Thread(target=body, args=(i, w)) for i, w in enumerate(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return max(end for _, end in spans) - min(start for start, _ in spans)


def threads(store: Store, rounds: int, rng: np.random.Generator, size: int = MiB,
            per_thread: int = 64) -> dict:
    """get_into and memcpy on one thread and on two; scaling = two-thread / one-thread GB/s."""
    client = store.client
    bufs = [store.registered(per_thread * size) for _ in range(2)]
    for b in bufs:
        fill(b, rng)
    keys = [[f"thr/{t}/{i}" for i in range(per_thread)] for t in range(2)]
    ptrs = [[bufs[t].ctypes.data + i * size for i in range(per_thread)] for t in range(2)]
    for t in range(2):
        check_all("batch_put_from (threads)",
                  client.batch_put_from(keys[t], ptrs[t], [size] * per_thread))
    srcs = [np.empty(per_thread * size, dtype=np.uint8) for _ in range(2)]
    dsts = [np.zeros(per_thread * size, dtype=np.uint8) for _ in range(2)]
    for s in srcs:
        fill(s, rng)

    def store_worker(t):
        def work():
            check_all("get_into (threads)",
                      [client.get_into(k, p, size) for k, p in zip(keys[t], ptrs[t])])
        return work

    def memcpy_worker(t):
        return lambda: memcpy_objects(dsts[t], srcs[t], size, per_thread)

    one_bytes, two_bytes = per_thread * size, 2 * per_thread * size
    out = {k: Series() for k in ("memcpy_1", "memcpy_2", "get_into_1", "get_into_2",
                                 "memcpy_scaling", "get_into_scaling", "relative_scaling")}
    for round_no in range(rounds + 1):
        m1 = one_bytes / _wall_time([memcpy_worker(0)])
        m2 = two_bytes / _wall_time([memcpy_worker(0), memcpy_worker(1)])
        s1 = one_bytes / _wall_time([store_worker(0)])
        s2 = two_bytes / _wall_time([store_worker(0), store_worker(1)])
        if round_no == 0:
            continue
        out["memcpy_1"].add(m1 / 1e9)
        out["memcpy_2"].add(m2 / 1e9)
        out["get_into_1"].add(s1 / 1e9)
        out["get_into_2"].add(s2 / 1e9)
        out["memcpy_scaling"].add(m2 / m1)
        out["get_into_scaling"].add(s2 / s1)
        out["relative_scaling"].add((s2 / s1) / (m2 / m1))
    check_all("remove_batch (threads)", client.remove_batch(keys[0] + keys[1]))
    return {"size": size, "per_thread": per_thread, **out}


# ---- one call's copies over several threads -----------------------------------------------------

def copy_threads(zvo, rounds: int, rng: np.random.Generator, size: int = MiB,
                 count: int = 64) -> dict:
    """batch_get_into and batch_put_from of `count` objects with read_thread_pool_size and
    write_thread_pool_size 1 and 2, each as a ratio to one thread's memcpy of the same bytes."""
    out = {}
    src = np.empty(count * size, dtype=np.uint8)
    dst = np.zeros(count * size, dtype=np.uint8)
    fill(src, rng)
    for threads_ in (1, 2):
        config = zvo.LocalConfig()
        config.meta_service_url = f"local://bench-copy-threads-{threads_}"
        config.dram_size = f"{2 * count * size // MiB + 64}MB"
        config.read_thread_pool_size = threads_
        config.write_thread_pool_size = threads_
        client = zvo.DistributedObjectStore()
        check_all("setup (copy threads)", client.setup(config))
        check_all("init (copy threads)", client.init(0))
        source = np.empty(count * size, dtype=np.uint8)
        fill(source, rng)
        target = np.zeros(count * size, dtype=np.uint8)
        for array in (source, target):
            check_all("register_buffer", client.register_buffer(array.ctypes.data, array.nbytes))
        ptrs_in = [source.ctypes.data + i * size for i in range(count)]
        ptrs_out = [target.ctypes.data + i * size for i in range(count)]
        series = {k: Series() for k in ("batch_get_into", "batch_put_from")}
        for round_no in range(rounds + 1):
            keys = [f"copy-threads/{round_no}/{i}" for i in range(count)]
            memcpy_s = memcpy_objects(dst, src, size, count)
            start = time.perf_counter()
            check_all("batch_put_from (copy threads)",
                      client.batch_put_from(keys, ptrs_in, [size] * count))
            put_s = time.perf_counter() - start
            start = time.perf_counter()
            check_all("batch_get_into (copy threads)",
                      client.batch_get_into(keys, ptrs_out, [size] * count))
            get_s = time.perf_counter() - start
            if not np.array_equal(source, target):
                raise BenchFailure("batch_get_into (copy threads) read other bytes")
            check_all("remove_batch (copy threads)", client.remove_batch(keys))
            if round_no == 0:
                continue
            series["batch_put_from"].add(memcpy_s / put_s)
            series["batch_get_into"].add(memcpy_s / get_s)
        for array in (source, target):
            client.unregister_buffer(array.ctypes.data, array.nbytes)
        client.close()
        out[str(threads_)] = series
    return {"size": size, "count": count, "ratio_to_one_thread_memcpy": out}


# ---- small operations ---------------------------------------------------------------------------

def small_ops(store: Store, rounds: int, count: int = 1000) -> dict:
    """is_exist and batch_is_exist per key, against `key in dict` for the same keys."""
    client = store.client
    keys = [f"small/{i:06d}" for i in range(count)]
    check_all("put_batch (small)", client.put_batch(keys, [b"x" * 64] * count))
    table = {k: b"x" * 64 for k in keys}

    out = {k: Series() for k in ("dict_ns", "is_exist_ns", "batch_is_exist_ns",
                                 "batch_vs_dict", "single_vs_dict")}
    for round_no in range(rounds + 1):
        t_dict = timed(lambda: [k in table for k in keys])
        answers = []
        t_single = timed(lambda: answers.extend(client.is_exist(k) for k in keys))
        batch = []
        t_batch = timed(lambda: batch.extend(client.batch_is_exist(keys)))
        check_all("is_exist", answers, 1)
        check_all("batch_is_exist", batch, 1)
        if round_no == 0:
            continue
        out["dict_ns"].add(t_dict / count * 1e9)
        out["is_exist_ns"].add(t_single / count * 1e9)
        out["batch_is_exist_ns"].add(t_batch / count * 1e9)
        out["batch_vs_dict"].add(t_batch / t_dict)
        out["single_vs_dict"].add(t_single / t_dict)
    check_all("remove_batch (small)", client.remove_batch(keys))
    return {"keys": count, **out}


# ---- small objects: put and get of one tiny value -----------------------------------------------

def tiny_ops(store: Store, rounds: int, count: int = 10000, size: int = 100) -> dict:
    """µs per `put` and per `get` of a `size`-byte object in one thread, against a dict store
    driven through the same Python loop (the reference line: what the loop itself costs)."""
    client = store.client
    keys = [f"tiny/{i:06d}" for i in range(count)]
    value = b"v" * size
    table = {}
    out = {k: Series() for k in ("dict_put_us", "dict_get_us", "put_us", "get_us",
                                 "put_vs_dict", "get_vs_dict")}

    def loop(op, *args):
        start = time.perf_counter()
        answers = [op(k, *args) for k in keys]
        return time.perf_counter() - start, answers

    for round_no in range(rounds + 1):
        table.clear()
        t_dict_put, _ = loop(table.__setitem__, value)
        t_dict_get, _ = loop(table.get)
        t_put, codes = loop(client.put, value)
        t_get, got = loop(client.get)
        check_all("put (tiny)", codes)
        if any(g != value for g in got):
            raise BenchFailure("get (tiny): data came back different")
        check_all("remove_batch (tiny)", client.remove_batch(keys))
        if round_no == 0:
            continue
        out["dict_put_us"].add(t_dict_put / count * 1e6)
        out["dict_get_us"].add(t_dict_get / count * 1e6)
        out["put_us"].add(t_put / count * 1e6)
        out["get_us"].add(t_get / count * 1e6)
        out["put_vs_dict"].add(t_put / t_dict_put)
        out["get_vs_dict"].add(t_get / t_dict_get)
    return {"keys": count, "size": size, **out}


# ---- page faults of get -------------------------------------------------------------------------

def _minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def get_faults(store: Store, rounds: int, size: int = MiB, calls: int = 128,
               objects: int = 8) -> dict:
    """Time and minor page faults per `get` of `size`-byte objects, each value dropped at once
    and all values kept until the batch of calls ends; `bytes(memoryview(...))` of the same size
    is the reference (a copy into a new bytes object without the store)."""
    client = store.client
    keys = [f"faults/{size}/{i}" for i in range(objects)]
    source = np.random.default_rng(3).integers(0, 256, size, dtype=np.uint8)
    check_all("put (faults)", [client.put(k, source) for k in keys])
    view = memoryview(source)
    figures = ("dropped", "kept", "copy_dropped")
    us = {f: Series() for f in figures}
    faults = {f: Series() for f in figures}

    def dropped():
        for i in range(calls):
            client.get(keys[i % objects])

    def kept():
        values = [client.get(keys[i % objects]) for i in range(calls)]
        if any(len(v) != size for v in values):
            raise BenchFailure("get (faults): a value came back short")
        return values

    def copy_dropped():
        for _ in range(calls):
            bytes(view)

    for round_no in range(rounds + 1):
        for name, run in (("dropped", dropped), ("kept", kept), ("copy_dropped", copy_dropped)):
            before, start = _minor_faults(), time.perf_counter()
            result = run()
            seconds, after = time.perf_counter() - start, _minor_faults()
            del result  # kept values go only now, outside the measurement
            if round_no == 0:
                continue
            us[name].add(seconds / calls * 1e6)
            faults[name].add((after - before) / calls)
    check_all("remove_batch (faults)", client.remove_batch(keys))
    return {"size": size, "calls": calls, "objects": objects, "us": us, "faults": faults}


# ---- puts under eviction pressure ---------------------------------------------------------------

def _fill_to_high_watermark(client, value: bytes, chunk: int = 200) -> int:
    """Puts `value`-sized objects until the tier's first eviction; returns how many were put."""
    put = 0
    first = []
    while True:
        keys = [f"fill/{put + i}" for i in range(chunk)]
        codes = client.put_batch(keys, [value] * chunk)
        if codes != 0:
            raise BenchFailure(f"put_batch (fill): answered {codes}")
        first = first or keys[:100]
        put += chunk
        if 0 in client.batch_is_exist(first):
            return put


def _timed_puts(client, prefix: str, value, most: int, budget_s: float) -> tuple:
    """Puts new objects until `most` are done or `budget_s` has passed; (µs per put, puts)."""
    start = time.perf_counter()
    done = 0
    while done < most and (done % 16 or time.perf_counter() - start < budget_s):
        code = client.put(f"{prefix}/{done}", value)
        if code != 0:
            raise BenchFailure(f"put ({prefix}): answered {code}")
        done += 1
    return (time.perf_counter() - start) / done * 1e6, done


def eviction_pressure(zvo, rounds: int, dram_size: str = "72MB", filler: int = 256,
                      sizes=(256, 64 * 1024), most: int = 2000, budget_s: float = 3.0) -> dict:
    """µs per `put` of new objects into a tier that sits at its high watermark with about 250k
    live, leased objects, against the same puts into an empty tier of the same size.

    The tier is filled with `filler`-byte objects until its first eviction (the high watermark),
    emptied, and filled again with five hundred objects fewer, all leased, so that none of them can
    go: after the first few measured puts every put crosses the watermark and has to find the few
    objects that may go (those put since) among all of them. A figure stops after `most` puts or `budget_s` seconds, whichever first.
    """
    out = {}
    lease_ms = 3_600_000
    for state in ("empty", "full"):
        store = Store(zvo, dram_size=dram_size, name=f"bench-evict-{state}")
        client = store.client
        try:
            live = 0
            if state == "full":
                at_watermark = _fill_to_high_watermark(client, b"f" * filler)
                check_all("remove_all (fill)", client.remove_all())
                # Under the watermark by more than the detection's step: no eviction while the
                # live objects are put and leased.
                live = at_watermark - 500
                keys = [f"live/{i}" for i in range(live)]
                for i in range(0, live, 10000):
                    part = keys[i:i + 10000]
                    check_all("put_batch (live)", client.put_batch(part, [b"f" * filler] * len(part)))
                    check_all("batch_add_lease (live)", client.batch_add_lease(part, lease_ms))
            for size in sizes:
                value = b"p" * size
                series, puts = Series(), 0
                for round_no in range(rounds + 1):
                    prefix = f"press/{size}/{round_no}"
                    us, done = _timed_puts(client, prefix, value, most, budget_s)
                    client.remove_batch([f"{prefix}/{i}" for i in range(done)])
                    if round_no:
                        series.add(us)
                        puts = done
                out.setdefault(str(size), {})[state] = {"us": series, "puts": puts, "live": live}
        finally:
            store.close()
    for size in sizes:
        figures = out[str(size)]
        figures["ratio"] = figures["full"]["us"].median / figures["empty"]["us"].median
    return {"dram_size": dram_size, "filler": filler, "sizes": out}
