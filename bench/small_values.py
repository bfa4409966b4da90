"""Puts and gets of 100-byte values across processes, beside Redis SET and GET in the same rounds.

The writer of bench/multiprocess.py (a client without memory, in another process than the meta
service) puts new keys with `put(key, bytes)` and SETs the same keys through redis-py on a Redis
that this module starts on loopback; the reader (a client without memory, in a third process)
then gets every key from both. Each call is timed alone (perf_counter_ns around the one call),
and the systems take turns within every round, in runs of a quarter of the round's keys, the
one that goes first changing at every turn, so that whatever else the machine does hits both
alike. p50 and p99 are taken within a round; the ratio of a round is ours over Redis's.

The client has no call that is only a round trip to the meta service (no ping). The nearest is
`remove` of a key nobody put: one call, which the service answers after one lookup of the key;
the writer times it in the same turns, as the cost of one call beside what a put costs.
"""
from __future__ import annotations

import errno
import hashlib
import time

from common import BenchFailure, Series, check_all, fmt
from redis_peer import RedisServer

VALUE_BYTES = 100
KEYS_PER_ROUND = 500  # a round's p99 is its fifth slowest call
# Each system's calls of a round are made in this many runs, taking turns (take_turns).
TURNS_PER_ROUND = 4
# (ours, Redis's): each pair is measured in one process, in the same turns.
PAIRS = (("put", "SET"), ("get", "GET"))
GOALS = {"put": 1.0, "get": 0.5}  # the most our p50 may be, as a fraction of Redis's
CALLS = ("put", "SET", "remove_absent", "get", "GET")


# ---- in the client processes ---------------------------------------------------------------------

def keys_of(prefix: str, count: int) -> list:
    return [f"{prefix}/{i}" for i in range(count)]


def value_of(key: str, size: int) -> bytes:
    """The value stored under `key`, made from the key: the reader checks what it got without
    being sent it."""
    digest = hashlib.blake2b(key.encode()).digest()
    return (digest * (size // len(digest) + 1))[:size]


def take_turns(calls: dict, turns: int = TURNS_PER_ROUND) -> tuple:
    """Runs `calls` (name: (function, list of argument tuples), lists of one length) in
    `turns` turns; in each, every name makes its next run of calls, the name that goes first
    moving on by one at every turn. Each call is timed alone. The ns of every call and every
    answer, by name.

    Runs, not single calls: a call made right after a call of the other system costs more than
    one made after a call of its own, on both sides (tens of µs over loopback), so turns of
    single calls would measure the switching as much as the calls."""
    names = list(calls)
    count = len(calls[names[0]][1])
    clock = time.perf_counter_ns
    times = {name: [] for name in names}
    answers = {name: [] for name in names}
    for turn in range(turns):
        run = range(turn * count // turns, (turn + 1) * count // turns)
        for step in range(len(names)):
            name = names[(turn + step) % len(names)]
            function, arguments = calls[name]
            for i in run:
                args = arguments[i]
                start = clock()
                answer = function(*args)
                times[name].append(clock() - start)
                answers[name].append(answer)
    return times, answers


def put_turns(store, redis_client, prefix: str, count: int, size: int) -> dict:
    """The writer's round: `put` and SET of new keys, and `remove` of keys nobody put."""
    keys = keys_of(prefix, count)
    pairs = [(key, value_of(key, size)) for key in keys]
    absent = [(f"{prefix}/absent/{i}",) for i in range(count)]
    times, answers = take_turns({"put": (store.put, pairs), "SET": (redis_client.set, pairs),
                                 "remove_absent": (store.remove, absent)})
    check_all("put (small values)", answers["put"])
    check_all("remove of a key nobody put", answers["remove_absent"], -errno.ENOENT)
    if not all(answers["SET"]):
        raise BenchFailure("Redis SET (small values) failed")
    return times


def get_turns(store, redis_client, prefix: str, count: int, size: int) -> dict:
    """The reader's round: `get` and GET of the keys the writer put, every value checked."""
    keys = keys_of(prefix, count)
    single = [(key,) for key in keys]
    times, answers = take_turns({"get": (store.get, single), "GET": (redis_client.get, single)})
    for name, got in answers.items():
        bad = sum(1 for key, value in zip(keys, got) if value != value_of(key, size))
        if bad:
            raise BenchFailure(f"{name} (small values): {bad} of {count} values came back "
                               f"different")
    return times


# ---- the driver ----------------------------------------------------------------------------------

def measure(cluster, rounds: int, step=print) -> dict:
    """p50 and p99 of each call per round, and the ratios to Redis round by round."""
    import redis
    server = RedisServer()
    try:
        server.client().close()  # it answers before the clients connect
        writer, reader = cluster.writer, cluster.readers[0]
        for process in (writer, reader):
            process.call("redis_peer", port=server.port)
        step(f"multiprocess: put and get of {VALUE_BYTES}-byte values against Redis SET and GET")
        latency = {f"{name}_{q}_us": Series() for name in CALLS for q in ("p50", "p99")}
        ratio = {f"{ours}_{q}": Series() for ours, _ in PAIRS for q in ("p50", "p99")}
        ratio["put_to_one_call_p50"] = Series()
        for round_no in range(rounds + 1):  # round 0 warms up (connections, first grants)
            args = {"prefix": f"mp/small-values/{round_no}", "count": KEYS_PER_ROUND,
                    "size": VALUE_BYTES}
            percentiles = writer.call("small_put_round", **args)
            percentiles.update(reader.call("small_get_round", **args))
            writer.call("small_forget", prefix=args["prefix"], count=KEYS_PER_ROUND)
            if round_no == 0:
                continue
            for name in CALLS:
                for q, ns in zip(("p50", "p99"), percentiles[name]):
                    latency[f"{name}_{q}_us"].add(ns / 1e3)
            for ours, theirs in PAIRS:
                for q, index in (("p50", 0), ("p99", 1)):
                    ratio[f"{ours}_{q}"].add(percentiles[ours][index] / percentiles[theirs][index])
            ratio["put_to_one_call_p50"].add(percentiles["put"][0] /
                                             percentiles["remove_absent"][0])
        version = next((word[2:] for word in server.version.split() if word.startswith("v=")),
                       server.version)
        return {"keys": KEYS_PER_ROUND, "turns": TURNS_PER_ROUND, "size": VALUE_BYTES,
                "redis": version,
                "redis_py": redis.__version__, "latency": latency, "ratio": ratio}
    finally:
        server.stop()


# ---- the report ----------------------------------------------------------------------------------

def figure_of(results: dict):
    """Measured with the other figures across processes, or alone (--only small_values)."""
    return (results.get("multiprocess") or {}).get("small_values") or results.get("small_values")


def _ratio(series: dict) -> str:
    """A ratio with a third digit when it is small (a get's to a GET's)."""
    return fmt(series, 2 if series["median"] >= 0.1 else 3)


def goals(results: dict) -> list:
    sv = figure_of(results)
    if not sv:
        return []
    where = {"put": "writer in another process than the meta service",
             "get": "reader in another process than the writer and the meta service"}
    rows = []
    for ours, theirs in PAIRS:
        r, us = sv["ratio"][f"{ours}_p50"], sv["latency"]
        rows.append((f"`{ours}` of a {sv['size']}-byte value across processes ({where[ours]}), "
                     f"p50 / Redis `{theirs}` p50 (redis-py, loopback, same rounds)",
                     f"≤ {GOALS[ours]:.1f}",
                     f"{_ratio(r)}: {us[f'{ours}_p50_us']['median']:.1f} against "
                     f"{us[f'{theirs}_p50_us']['median']:.1f} µs", r["median"] <= GOALS[ours]))
    return rows


def section(results: dict) -> list:
    sv = figure_of(results)
    if not sv:
        return []
    us, ratio = sv["latency"], sv["ratio"]
    lines = ["", f"### Values of {sv['size']} bytes, beside Redis", "",
             f"{sv['keys']} new keys per round. The writer puts each with `put(key, bytes)` and "
             f"SETs it through redis-py {sv['redis_py']} on a Redis the benchmark starts on "
             f"loopback (Redis {sv['redis']}, TCP, no persistence); the reader then gets each key "
             f"from both. Every call is timed alone; the two systems take turns in runs of "
             f"{sv['keys'] // sv['turns']} calls ({sv['turns']} turns per round, which goes "
             f"first changing at every turn), because a call right after one of the other "
             f"system costs more than after one of its own, on both sides. p50 and p99 within "
             f"a round; the ratio of each round is ours over Redis's.", "",
             "| call | process | p50 µs | p99 µs | p50 / Redis | p99 / Redis |",
             "|---|---|---:|---:|---:|---:|"]
    rows = (("`put`", "writer", "put", "put"), ("Redis `SET`", "writer", "SET", None),
            ("`get`", "reader", "get", "get"), ("Redis `GET`", "reader", "GET", None),
            ("`remove` of a key nobody put", "writer", "remove_absent", None))
    for label, process, name, mine in rows:
        ratios = ([_ratio(ratio[f"{mine}_{q}"]) for q in ("p50", "p99")] if mine else
                  ["", ""])
        lines.append(f"| {label} | {process} | {fmt(us[f'{name}_p50_us'], 1)} | "
                     f"{fmt(us[f'{name}_p99_us'], 1)} | {ratios[0]} | {ratios[1]} |")
    lines += ["", "What a call costs here. A `put` makes two round trips to the meta service "
              "(through its call lane: the writer runs on the service's host), "
              "one after the other: the first places the value (it refuses a key that is "
              "taken and picks room in the holder's segment), the writer then copies the 100 "
              "bytes into that shared memory, and the second publishes the object. A Redis "
              "SET is one round trip. A `get` of a key this reader never read makes no round "
              "trip: it finds the key in the service's shared directory and copies the value "
              "out of the holder's segment, checking the block's stamp after the copy; a "
              "Redis GET is one round trip. The client has no call that is only a round trip "
              "(no ping), so the last row stands in for one: `remove` of a key nobody put is "
              "one call, answered after one lookup of the key. A `put`'s p50 was "
              f"{fmt(ratio['put_to_one_call_p50'], 2)} times that call's, round by round."]
    rtt = results.get("meta_rtt") or {}
    if "meta_ping_lane" in rtt:
        lines += ["", f"In the same run, the meta service's Ping through its call lane, "
                  f"both ends in one program (meta_rtt): p50 "
                  f"{rtt['meta_ping_lane']['p50_us']:.1f} µs, p99 "
                  f"{rtt['meta_ping_lane']['p99_us']:.1f} µs."]
    return lines
