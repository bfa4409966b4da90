#!/usr/bin/env python3
"""KV-cache offload on the embedded store, played the way an inference engine would use it.

The engine keeps a paged KV cache in one float16 numpy array

    layers x (key, value) x blocks x tokens-per-block x heads x head-size

and treats each block (one page of tokens, all layers) as one object in the store. A block's
data is scattered over the array: one contiguous segment per layer and per key/value. The
layered transfers move such an object in one call without gathering it first.

What it does, in order: registers the cache array with the store; offloads the blocks of one
request; looks up how long a prefix of a new request is already cached; forgets its own copy
(zeroes the array); reloads the prefix and checks every byte; writes a second request's blocks
through the two-phase path; leases blocks and shows that a leased block cannot be removed;
prints where one block lives; removes everything it wrote. Every status is checked, and the
run exits non-zero at the first failure.

Run it with no arguments (`make demo` runs it, then examples/kv_cache_share.py: the same cache
shared by engine processes through a meta service).
"""
from __future__ import annotations

import errno
import hashlib
import os
import sys
import time

import numpy as np

import _pyzvo

# The shape of the cache: 16 layers, 64 pages of 16 tokens, 8 heads of 128 values. One segment
# (a layer's keys or values for one page) is 16*8*128*2 bytes = 32 KiB; one block is 1 MiB.
LAYERS = 16
KV = 2
BLOCKS = 64
TOKENS_PER_BLOCK = 16
HEADS = 8
HEAD_SIZE = 128

# Blocks 0..FIRST_REQUEST-1 belong to the first request (offloaded through the layered batch
# put); the rest to a second request, written through the two-phase path.
FIRST_REQUEST_BLOCKS = 40
OFFLOAD_BATCH = 8

# The default store is sized for small programs; a KV cache wants more room, so the demo sets
# the DRAM tier as a user would.
DRAM_SIZE = "512MB"

# Copy directions of the store (xmem_bm_copy_type): the cache is host memory.
STORE_TO_HOST = 2
HOST_TO_STORE = 3
MEDIA_DRAM = 1
# KeyInfo.type_list() and batch_alloc's media: 0 the device tier, 1 the DRAM tier.
MEDIA_NAMES = {0: "device tier (hbm_size)", MEDIA_DRAM: "DRAM tier (dram_size)"}

LEASE_MS = 10_000


class DemoFailure(Exception):
    pass


def status_text(code: int) -> str:
    if code == 0:
        return "ok"
    if code < 0 and -code in errno.errorcode:
        return f"{code} ({errno.errorcode[-code]}: {os.strerror(-code)})"
    return str(code)


def expect(what: str, code: int, want: int = 0) -> None:
    if code != want:
        raise DemoFailure(f"{what}: expected {status_text(want)}, got {status_text(code)}")


def expect_all(what: str, codes: list, want: int = 0) -> None:
    bad = [(i, c) for i, c in enumerate(codes) if c != want]
    if bad:
        i, c = bad[0]
        raise DemoFailure(f"{what}: {len(bad)} of {len(codes)} keys failed; "
                          f"first at index {i}: {status_text(c)}")


class Progress:
    """One line per stage; redrawn in place on a terminal, printed once when done otherwise."""

    def __init__(self, label: str, total: int):
        self.label, self.total, self.done = label, total, 0
        self.tty = sys.stdout.isatty()
        self._draw()

    def advance(self, n: int = 1) -> None:
        self.done += n
        self._draw()

    def _draw(self) -> None:
        if not self.tty and self.done < self.total:
            return
        width = 30
        filled = width * self.done // max(self.total, 1)
        line = f"  {self.label:<32} [{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total}"
        end = "\n" if self.done >= self.total else ""
        print(("\r" if self.tty else "") + line, end=end, flush=True)


class KVCache:
    """The engine's paged cache and the address arithmetic of its segments."""

    def __init__(self, rng: np.random.Generator):
        shape = (LAYERS, KV, BLOCKS, TOKENS_PER_BLOCK, HEADS, HEAD_SIZE)
        self.data = rng.standard_normal(shape, dtype=np.float32).astype(np.float16)
        self.segment_bytes = TOKENS_PER_BLOCK * HEADS * HEAD_SIZE * self.data.itemsize
        self.block_bytes = self.segment_bytes * LAYERS * KV
        self.base = self.data.ctypes.data

    def segments(self, block: int) -> tuple[list[int], list[int]]:
        """Addresses and sizes of one block's segments, layer by layer, keys before values."""
        ptrs = [self.data[layer, kv, block].ctypes.data
                for layer in range(LAYERS) for kv in range(KV)]
        return ptrs, [self.segment_bytes] * len(ptrs)

    def block_view(self, block: int) -> np.ndarray:
        # Compared as raw bits: float16 NaNs from the random fill must compare equal.
        return self.data[:, :, block].view(np.uint16)


def block_keys(model: str, token_ids: np.ndarray) -> list[str]:
    """Prefix-chained block hashes: a block's key names every token before it as well."""
    keys, digest = [], hashlib.sha256(model.encode()).digest()
    for start in range(0, len(token_ids), TOKENS_PER_BLOCK):
        chunk = token_ids[start:start + TOKENS_PER_BLOCK]
        digest = hashlib.sha256(digest + chunk.tobytes()).digest()
        keys.append(f"kv/{model}/{digest.hex()[:32]}")
    return keys


class Ledger:
    """What was done and how fast, for the closing table."""

    def __init__(self):
        self.rows = []

    def timed(self, what: str, keys: int, nbytes: int, fn):
        start = time.perf_counter()
        result = fn()
        self.rows.append((what, keys, nbytes, time.perf_counter() - start))
        return result

    def add(self, what: str, keys: int, nbytes: int, seconds: float) -> None:
        self.rows.append((what, keys, nbytes, seconds))

    def print_table(self) -> None:
        print()
        print(f"  {'operation':<34} {'keys':>6} {'MiB':>8} {'ms':>9} {'GB/s':>7} {'keys/s':>11}")
        print(f"  {'-' * 34} {'-' * 6} {'-' * 8} {'-' * 9} {'-' * 7} {'-' * 11}")
        for what, keys, nbytes, seconds in self.rows:
            gbps = f"{nbytes / seconds / 1e9:7.2f}" if nbytes else f"{'':>7}"
            mib = f"{nbytes / 2**20:8.1f}" if nbytes else f"{'':>8}"
            print(f"  {what:<34} {keys:>6} {mib} {seconds * 1e3:9.2f} {gbps} "
                  f"{keys / seconds:11,.0f}")


def run() -> None:
    t_start = time.perf_counter()
    rng = np.random.default_rng(2024)
    ledger = Ledger()

    print("KV-cache offload demo on the embedded store")
    cache = KVCache(rng)
    print(f"  cache: {cache.data.shape} float16 = {cache.data.nbytes / 2**20:.0f} MiB; "
          f"block = {LAYERS * KV} segments of {cache.segment_bytes // 1024} KiB "
          f"= {cache.block_bytes / 2**20:.0f} MiB")

    config = _pyzvo.LocalConfig()
    config.dram_size = DRAM_SIZE
    print(f"  store: meta_service_url={config.meta_service_url}, dram_size={config.dram_size} "
          f"(set by the demo: the default is sized for small programs)")
    store = _pyzvo.DistributedObjectStore()
    expect("setup", store.setup(config))
    expect("init", store.init(0))
    service_id = store.get_local_service_id()
    if service_id == 0xFFFFFFFF:
        raise DemoFailure("init succeeded but the store reports no local service id")
    print(f"  joined the store as local service {service_id}")

    expect("register_buffer", ledger.timed(
        "register_buffer (whole cache)", 1, 0,
        lambda: store.register_buffer(cache.base, cache.data.nbytes)))

    # Two requests with a shared system prompt: the second one's first blocks are the first's.
    first_tokens = rng.integers(0, 32000, FIRST_REQUEST_BLOCKS * TOKENS_PER_BLOCK, dtype=np.int32)
    first_keys = block_keys("demo-7b", first_tokens)
    shared_blocks = 24
    second_tokens = np.concatenate([
        first_tokens[:shared_blocks * TOKENS_PER_BLOCK],
        rng.integers(0, 32000, (BLOCKS - FIRST_REQUEST_BLOCKS) * TOKENS_PER_BLOCK, dtype=np.int32)])
    second_keys = block_keys("demo-7b", second_tokens)
    two_phase_keys = second_keys[shared_blocks:]  # new blocks of request 2
    two_phase_blocks = list(range(FIRST_REQUEST_BLOCKS, BLOCKS))
    assert len(two_phase_keys) == len(two_phase_blocks)
    expected = cache.data.view(np.uint16).copy()

    try:
        # ---- offload request 1, block by block batches, one segment per layer and k/v
        print("\n1. offload request 1 (batch_put_from_layers)")
        bar = Progress("offloading blocks", FIRST_REQUEST_BLOCKS)
        elapsed = 0.0
        for start in range(0, FIRST_REQUEST_BLOCKS, OFFLOAD_BATCH):
            blocks = range(start, min(start + OFFLOAD_BATCH, FIRST_REQUEST_BLOCKS))
            keys = [first_keys[b] for b in blocks]
            segs = [cache.segments(b) for b in blocks]
            t0 = time.perf_counter()
            codes = store.batch_put_from_layers(keys, [p for p, _ in segs], [s for _, s in segs],
                                                HOST_TO_STORE)
            elapsed += time.perf_counter() - t0
            expect_all("batch_put_from_layers", codes)
            bar.advance(len(keys))
        ledger.add("batch_put_from_layers", FIRST_REQUEST_BLOCKS,
                   FIRST_REQUEST_BLOCKS * cache.block_bytes, elapsed)

        # ---- a new request arrives: how much of its prefix is cached?
        print("\n2. request 2 arrives: look up its cached prefix (batch_is_exist)")
        found = ledger.timed("batch_is_exist", len(second_keys), 0,
                             lambda: store.batch_is_exist(second_keys))
        if any(code not in (0, 1) for code in found):
            raise DemoFailure(f"batch_is_exist answered an error: {found}")
        prefix = 0
        while prefix < len(found) and found[prefix] == 1:
            prefix += 1
        print(f"  {prefix} of {len(second_keys)} blocks cached "
              f"({prefix * TOKENS_PER_BLOCK} of {len(second_tokens)} tokens need no prefill)")
        if prefix != shared_blocks or any(found[shared_blocks:]):
            raise DemoFailure(f"expected a cached prefix of exactly {shared_blocks} blocks, "
                              f"got {found}")

        # ---- the engine needed its memory for something else
        print("\n3. the engine drops its local copy (the cache array is zeroed)")
        cache.data[...] = 0
        if cache.data.view(np.uint16).any():
            raise DemoFailure("the cache array is not zero")

        # ---- reload the prefix and check every byte
        print("\n4. reload the prefix (batch_get_into_layers) and check every byte")
        prefix_blocks = list(range(prefix))
        segs = [cache.segments(b) for b in prefix_blocks]
        codes = ledger.timed("batch_get_into_layers", prefix, prefix * cache.block_bytes,
                             lambda: store.batch_get_into_layers(
                                 second_keys[:prefix], [p for p, _ in segs],
                                 [s for _, s in segs], STORE_TO_HOST))
        expect_all("batch_get_into_layers", codes)
        bar = Progress("checking blocks", prefix)
        for b in prefix_blocks:
            if not np.array_equal(cache.block_view(b), expected[:, :, b]):
                raise DemoFailure(f"block {b} came back different")
            bar.advance()
        untouched = cache.data[:, :, prefix:].view(np.uint16)
        if untouched.any():
            raise DemoFailure("blocks after the prefix were written, but were not asked for")
        print(f"  {prefix * cache.block_bytes:,} bytes identical")

        # ---- request 2's new blocks: the two-phase path
        print("\n5. request 2's new blocks through the two-phase write "
              "(batch_alloc, batch_copy_layers, batch_write_finish)")
        cache.data[:, :, FIRST_REQUEST_BLOCKS:] = expected[:, :, FIRST_REQUEST_BLOCKS:].view(
            np.float16)
        n = len(two_phase_keys)
        t0 = time.perf_counter()
        gvas = store.batch_alloc(two_phase_keys, [cache.block_bytes] * n, MEDIA_DRAM, 0)
        t_alloc = time.perf_counter() - t0
        if len(gvas) != n or 0 in gvas:
            raise DemoFailure(f"batch_alloc could not serve every key: {gvas}")
        if store.batch_is_exist(two_phase_keys) != [0] * n:
            raise DemoFailure("keys are visible before batch_write_finish")
        segs = [cache.segments(b) for b in two_phase_blocks]
        t0 = time.perf_counter()
        code = store.batch_copy_layers(gvas, [p for p, _ in segs], [s for _, s in segs],
                                       HOST_TO_STORE)
        t_copy = time.perf_counter() - t0
        expect("batch_copy_layers", code)
        t0 = time.perf_counter()
        codes = store.batch_write_finish(two_phase_keys, [0] * n)
        t_finish = time.perf_counter() - t0
        expect_all("batch_write_finish", codes)
        ledger.add("batch_alloc", n, 0, t_alloc)
        ledger.add("batch_copy_layers", n, n * cache.block_bytes, t_copy)
        ledger.add("batch_write_finish", n, 0, t_finish)
        expect_all("batch_is_exist after finish", store.batch_is_exist(two_phase_keys), 1)

        cache.data[:, :, FIRST_REQUEST_BLOCKS:] = 0
        bar = Progress("reading back (get_into_layers)", n)
        elapsed = 0.0
        for key, b in zip(two_phase_keys, two_phase_blocks):
            ptrs, sizes = cache.segments(b)
            t0 = time.perf_counter()
            code = store.get_into_layers(key, ptrs, sizes, STORE_TO_HOST)
            elapsed += time.perf_counter() - t0
            expect(f"get_into_layers {key}", code)
            if not np.array_equal(cache.block_view(b), expected[:, :, b]):
                raise DemoFailure(f"two-phase block {b} came back different")
            bar.advance()
        ledger.add("get_into_layers (one by one)", n, n * cache.block_bytes, elapsed)

        # ---- leases: the scheduler pins the prefix while request 2 runs
        print("\n6. lease the shared prefix while request 2 decodes")
        leased = second_keys[:prefix]
        expect_all("batch_add_lease", ledger.timed(
            "batch_add_lease", len(leased), 0, lambda: store.batch_add_lease(leased, LEASE_MS)))
        code = store.remove(leased[0])
        print(f"  remove of a leased block answers {status_text(code)}")
        expect("remove of a leased block", code, -errno.EBUSY)
        expect("batch_remove_lease", ledger.timed(
            "batch_remove_lease", len(leased), 0, lambda: store.batch_remove_lease(leased)))

        # ---- where does a block live?
        print("\n7. placement of block 0 (get_key_info)")
        info = store.get_key_info(first_keys[0])
        print(f"  {first_keys[0]}: {info}")
        for loc, medium, gva in zip(info.loc_list(), info.type_list(), info.gva_list()):
            print(f"  a replica in service {loc}'s {MEDIA_NAMES.get(medium, f'medium {medium}')} "
                  f"(type:{medium}) at global address {gva:#x}")
        replicas = len(info.loc_list())
        if info.size() != cache.block_bytes or replicas < 1 or len(info.gva_list()) != replicas:
            raise DemoFailure(f"get_key_info reports size {info.size()} and {replicas} replicas "
                              f"for a block of {cache.block_bytes} bytes")
    finally:
        # ---- clean up what the demo wrote, also after a failure
        everything = first_keys + two_phase_keys
        removed = store.remove_batch(everything)
        unregistered = store.unregister_buffer(cache.base, cache.data.nbytes)
        closed = store.close()

    print("\n8. clean up (remove_batch, unregister_buffer, close)")
    expect_all("remove_batch", removed)
    expect("unregister_buffer", unregistered)
    expect("close", closed)
    print(f"  removed {len(removed)} blocks")

    ledger.print_table()
    print("  (one pass each, first touches of the store's memory included; "
          "`make bench` measures steady state)")
    print(f"\nall checks passed in {time.perf_counter() - t_start:.1f} s")


def main() -> int:
    try:
        run()
    except DemoFailure as failure:
        print(f"\nFAILED: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
