"""Leases at scale: put latency in a tier holding about 250k leased objects whose leases are
renewed every second, against the same puts into an empty tier; and the time of one
`batch_add_lease` of 100k keys (a first lease and a renewal).

Latencies are taken per call around `put` (the Python call included), with the garbage
collector off and a short interpreter switch interval in both tiers alike. The renewals run on a second thread, as a client keeping its
working set leased would: every second, the whole live set in batches of RENEW_BATCH keys with
a TTL of twice that period, so one late round would let leases lapse; the objects still there at
the end are counted.
"""
from __future__ import annotations

import gc
import sys
import threading
import time

import numpy as np

from common import BenchFailure, Series, check_all
from store_bench import Store, _fill_to_high_watermark

LEASE_TTL_MS = 2000
RENEW_PERIOD_S = 1.0
RENEW_BATCH = 5000
# The interpreter's switch interval while measuring (both tiers alike): the renewing thread must
# get the interpreter lock back within about this long after each renewal batch, or a round
# of renewals stretches past the TTL and leases lapse for reasons of the benchmark's own.
SWITCH_INTERVAL_S = 0.0005


def _put_latencies(client, prefix: str, value: bytes, seconds: float) -> np.ndarray:
    """µs of every put of new objects for `seconds`."""
    gc.disable()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL_S)
    try:
        latencies = []
        start = time.perf_counter()
        n = 0
        clock = time.perf_counter_ns
        while time.perf_counter() - start < seconds:
            keys = [f"{prefix}/{n + i}" for i in range(256)]
            for key in keys:
                t0 = clock()
                code = client.put(key, value)
                latencies.append(clock() - t0)
                if code != 0:
                    raise BenchFailure(f"put ({prefix}): answered {code}")
            n += len(keys)
    finally:
        sys.setswitchinterval(interval)
        gc.enable()
    return np.asarray(latencies, dtype=np.float64) / 1e3


class _Renewer(threading.Thread):
    """Renews `keys` every RENEW_PERIOD_S in batches until stopped; keeps each round's time."""

    def __init__(self, client, keys: list):
        super().__init__(daemon=True)
        self.client, self.keys = client, keys
        self.batches = [keys[i:i + RENEW_BATCH] for i in range(0, len(keys), RENEW_BATCH)]
        self.stop = threading.Event()
        self.round_ms = []
        self.failures = 0

    def run(self):
        next_round = time.perf_counter()
        while not self.stop.is_set():
            start = time.perf_counter()
            for batch in self.batches:
                codes = self.client.batch_add_lease(batch, LEASE_TTL_MS)
                self.failures += sum(1 for c in codes if c != 0)
            self.round_ms.append((time.perf_counter() - start) * 1e3)
            next_round += RENEW_PERIOD_S
            self.stop.wait(max(0.0, next_round - time.perf_counter()))


def put_latency_with_leases(zvo, rounds: int, dram_size: str = "72MB", filler: int = 256,
                            live: int = 250_000, size: int = 4096, seconds: float = 4.0) -> dict:
    """p50/p99/max µs per put in an empty tier and in one holding `live` leased objects.

    The leased objects take about 94% of the watermark's room; the puts of new objects fill
    the rest and cross the high watermark again and again, and every eviction they cause must
    find its victims beside the leased objects.
    """
    out = {"dram_size": dram_size, "filler": filler, "size": size, "seconds": seconds,
           "ttl_ms": LEASE_TTL_MS, "renew_period_s": RENEW_PERIOD_S, "renew_batch": RENEW_BATCH}
    value = b"p" * size
    for state in ("empty", "leased"):
        store = Store(zvo, dram_size=dram_size, name=f"bench-lease-{state}")
        client = store.client
        renewer = None
        try:
            live_keys = []
            if state == "leased":
                at_watermark = _fill_to_high_watermark(client, b"f" * filler)
                check_all("remove_all (fill)", client.remove_all())
                if at_watermark < live + 2000:
                    raise BenchFailure(f"{dram_size} holds {at_watermark} objects of {filler} "
                                       f"bytes under its watermark, not {live} and room")
                live_keys = [f"live/{i}" for i in range(live)]
                for i in range(0, len(live_keys), 10000):
                    part = live_keys[i:i + 10000]
                    check_all("put_batch (live)", client.put_batch(part, [b"f" * filler] * len(part)))
                # Leased only once all are stored (quickly, well within one TTL), then renewed.
                for i in range(0, len(live_keys), 10000):
                    part = live_keys[i:i + 10000]
                    check_all("batch_add_lease (live)", client.batch_add_lease(part, LEASE_TTL_MS))
                renewer = _Renewer(client, live_keys)
                renewer.start()
            figures = {k: Series() for k in ("p50_us", "p99_us", "max_us")}
            puts = 0
            for round_no in range(rounds + 1):
                us = _put_latencies(client, f"press/{round_no}", value,
                                    seconds if round_no else 0.5)
                if round_no == 0:
                    continue  # warm-up
                puts += len(us)
                figures["p50_us"].add(float(np.percentile(us, 50)))
                figures["p99_us"].add(float(np.percentile(us, 99)))
                figures["max_us"].add(float(us.max()))
            result = {"puts": puts, "live": len(live_keys), **figures}
            if renewer is not None:
                renewer.stop.set()
                renewer.join()
                present = client.batch_is_exist(live_keys)
                result["lapsed"] = len(live_keys) - sum(1 for p in present if p == 1)
                result["renew_failures"] = renewer.failures
                result["renew_round_ms"] = Series(list(renewer.round_ms))
            out[state] = result
        finally:
            if renewer is not None and renewer.is_alive():
                renewer.stop.set()
                renewer.join()
            if state == "leased":
                # The leases would keep remove_all from emptying the tier.
                for i in range(0, len(live_keys), 10000):
                    client.batch_remove_lease(live_keys[i:i + 10000])
            store.close()
    out["p99_ratio"] = out["leased"]["p99_us"].median / out["empty"]["p99_us"].median
    out["max_us"] = max(out["leased"]["max_us"].samples)
    return out


def lease_call(zvo, rounds: int, keys: int = 100_000, filler: int = 256) -> dict:
    """ms of one batch_add_lease of `keys` keys: a first lease (every object newly leased) and a
    renewal of the same keys, round by round; each first lease follows a drop of them all."""
    store = Store(zvo, dram_size="256MB", name="bench-lease-call")
    client = store.client
    try:
        names = [f"lease/{i}" for i in range(keys)]
        for i in range(0, keys, 10000):
            part = names[i:i + 10000]
            check_all("put_batch (lease call)", client.put_batch(part, [b"f" * filler] * len(part)))
        out = {k: Series() for k in ("first_ms", "renew_ms", "drop_ms")}
        for round_no in range(rounds + 1):
            start = time.perf_counter()
            codes = client.batch_add_lease(names, 60_000)
            first = time.perf_counter() - start
            check_all("batch_add_lease (first)", codes)
            start = time.perf_counter()
            codes = client.batch_add_lease(names, 60_000)
            renew = time.perf_counter() - start
            check_all("batch_add_lease (renewal)", codes)
            start = time.perf_counter()
            codes = client.batch_remove_lease(names)
            drop = time.perf_counter() - start
            check_all("batch_remove_lease", codes)
            if round_no == 0:
                continue
            out["first_ms"].add(first * 1e3)
            out["renew_ms"].add(renew * 1e3)
            out["drop_ms"].add(drop * 1e3)
        return {"keys": keys, **out}
    finally:
        store.close()


def run(zvo, rounds: int) -> dict:
    return {"put_latency": put_latency_with_leases(zvo, min(rounds, 3)),
            "lease_call": lease_call(zvo, min(rounds, 7))}
