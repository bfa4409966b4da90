#!/usr/bin/env python3
"""Benchmarks of the store client against memcpy, a Redis peer, and the debug console.

    python bench/run.py            full run (make bench), report under bench/results/
    python bench/run.py --quick    fewer rounds and sizes, to try changes out
    python bench/run.py --readme   also puts the goals table into README.md
    python bench/run.py --only multiprocess
                                   the figures across processes alone (meta service process,
                                   writer and readers in other processes, Ray's object store)
    python bench/run.py --only small_values
                                   put and get of 100-byte values across processes beside Redis
                                   SET and GET, in the same rounds (part of multiprocess)
    python bench/run.py --only engines
                                   the vLLM connector alone, in the engines venv: load path
                                   against memcpy, time to first token with the prefix stored
    python bench/run.py --only meta_rtt
                                   the meta service's round trip (a Ping) against a minimal
                                   gRPC echo service, p50 and p99
    python bench/run.py --only cross_host
                                   the figures across test hosts alone (network namespaces, as
                                   root), against iperf3 over the same links

Writes bench/results/report.md, bench/results/throughput.png and bench/results/latest.json.
Exits non-zero when a measurement could not be made (a store call failed, a peer did not
start); a goal that is missed is reported, not treated as a failure.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

# numpy's BLAS would start a thread per core in every process of the run, spinning as they
# start; no figure uses BLAS, and on two cores those threads take time from the ones measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from common import (KiB, MiB, BenchFailure, Series, build_program, machine_facts,  # noqa: E402
                    size_label)
import backup_cost  # noqa: E402
import cross_host  # noqa: E402
import failover  # noqa: E402
import engines_bench  # noqa: E402
import lease_bench  # noqa: E402
import meta_rtt  # noqa: E402
import multiprocess  # noqa: E402
import redis_peer  # noqa: E402
import repair_bench  # noqa: E402
import report  # noqa: E402
import small_values  # noqa: E402
import observe_bench  # noqa: E402
import store_bench  # noqa: E402

SIZES = [4 * KiB, 64 * KiB, 256 * KiB, MiB, 16 * MiB]
QUICK_SIZES = [4 * KiB, MiB]

# The sample host's commands: a short answer, and one printing about 600 KB.
CONSOLE_SMALL = "help"
CONSOLE_BIG = "bytes 614400"


def plain(value):
    """Series and nested results as JSON-ready values."""
    if isinstance(value, Series):
        return value.as_dict()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def find_console_host() -> str:
    """The sample host of the developer build (build/dev), else built in build/bench
    (ZVO_BENCH_BUILD: another build directory)."""
    return build_program("console_host", os.path.join("examples", "console_host"),
                         reuse_built=True)


def console(quick: bool) -> dict:
    try:
        host = find_console_host()
    except (subprocess.CalledProcessError, OSError) as error:
        return {"error": f"the sample host could not be built ({error})"}
    runs = ["--small-runs", "50", "--big-runs", "10"] if quick else []
    proc = subprocess.run(
        [os.path.join(ROOT, "scripts", "in-netns.sh"), sys.executable,
         os.path.join(HERE, "console_rtt.py"), host, "--small", CONSOLE_SMALL,
         "--big", CONSOLE_BIG, *runs],
        capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        return {"error": f"console_rtt.py failed: {proc.stderr.strip()[-500:]}"}
    return {"host": os.path.relpath(host, ROOT), **json.loads(proc.stdout)}


# Figures that can be measured on their own (--only), while working on one of them.
ALONE = {
    "small": lambda zvo, store, rounds: store_bench.small_ops(store, rounds * 3),
    "tiny": lambda zvo, store, rounds: store_bench.tiny_ops(store, rounds),
    "copy_threads": lambda zvo, store, rounds: store_bench.copy_threads(
        zvo, rounds, __import__("numpy").random.default_rng(7)),
    "get_faults": lambda zvo, store, rounds: store_bench.get_faults(store, rounds),
    "eviction": lambda zvo, store, rounds: store_bench.eviction_pressure(zvo, min(rounds, 3)),
    "leases": lambda zvo, store, rounds: lease_bench.run(zvo, rounds),
    "observe": lambda zvo, store, rounds: observe_bench.observability_cost(zvo, rounds),
}
# Groups that start processes of their own instead of using this process's store.
GROUPS = {
    "multiprocess": lambda rounds, step: multiprocess.run(rounds, step),
    "small_values": lambda rounds, step: multiprocess.with_cluster(small_values.measure, rounds,
                                                                   step),
    "cross_host": lambda rounds, step: cross_host.run(rounds, step),
    "failover": lambda rounds, step: failover.run(rounds, step),
    "backup_cost": lambda rounds, step: backup_cost.run(rounds, step),
    "repair": lambda rounds, step: repair_bench.run(rounds, step),
    "engines": lambda rounds, step: engines_bench.run(rounds, step),
    "meta_rtt": lambda rounds, step: meta_rtt.run(rounds, step),
    "mp_copy_threads": lambda rounds, step: multiprocess.with_cluster(
        lambda cluster, r, _: {"copy_threads": multiprocess.copy_threads(cluster, r)}, rounds,
        step),
}


def measure_alone(names: list, rounds: int) -> int:
    unknown = [n for n in names if n not in ALONE and n not in GROUPS]
    if unknown:
        print(f"unknown figures {unknown}; known: {', '.join(list(ALONE) + list(GROUPS))}",
              file=sys.stderr)
        return 2
    import _pyzvo
    results = {}
    t0 = time.perf_counter()
    alone = [n for n in names if n in ALONE]
    if alone:
        store = store_bench.Store(_pyzvo, dram_size="2GB")
        try:
            results.update({name: ALONE[name](_pyzvo, store, rounds) for name in alone})
        finally:
            store.close()
    for name in names:
        if name in GROUPS:
            results[name] = GROUPS[name](
                rounds, lambda text: print(f"[{time.perf_counter() - t0:6.1f} s] {text}",
                                           file=sys.stderr, flush=True))
    summary = {name: {k: v for k, v in plain(r).items()} for name, r in results.items()}
    print(json.dumps(report.brief(summary), indent=1))
    for goal, target, measured, met in report.goals(summary) + engines_bench.goals(
            summary.get("engines")):
        print(f"  {'met   ' if met else 'MISSED'} {goal}: {measured} (target {target})")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and sizes")
    parser.add_argument("--rounds", type=int, help="measured rounds per figure")
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    parser.add_argument("--readme", action="store_true",
                        help="also write the goals table into README.md's benchmark section")
    parser.add_argument("--only", help="comma-separated figures to measure alone, printed as "
                        f"JSON without a report: {', '.join(ALONE)}")
    args = parser.parse_args()
    if args.only:
        return measure_alone(args.only.split(","), args.rounds or (3 if args.quick else 21))
    rounds = args.rounds or (3 if args.quick else 21)
    sizes = QUICK_SIZES if args.quick else SIZES
    os.makedirs(args.out, exist_ok=True)

    import _pyzvo

    started, t0 = report.stamp(), time.perf_counter()
    rng = np.random.default_rng(7)
    results = {"started": started, "rounds": rounds, "machine": machine_facts(),
               "transfers": {}, "notes": []}

    def step(text):
        print(f"[{time.perf_counter() - t0:6.1f} s] {text}", flush=True)

    import redis
    server = redis_peer.RedisServer()
    store = store_bench.Store(_pyzvo, dram_size="2GB")
    try:
        for size in sizes:
            step(f"store transfers, {size_label(size)} objects")
            results["transfers"][size] = store_bench.transfers(store, size, rounds, rng)
        step("layered transfers")
        results["layered"] = store_bench.layered(store, rounds, rng)
        step("two threads against one")
        results["threads"] = store_bench.threads(store, rounds, rng)
        step("one call's copies over one and two threads")
        results["copy_threads"] = store_bench.copy_threads(_pyzvo, rounds, rng)
        step("small operations")
        results["small"] = store_bench.small_ops(store, rounds * 3)
        step("put and get of 100-byte objects")
        results["tiny"] = store_bench.tiny_ops(store, rounds)
        step("get 1 MiB: time and page faults, values dropped and kept")
        results["get_faults"] = store_bench.get_faults(store, rounds)
        step("puts under eviction pressure")
        results["eviction"] = store_bench.eviction_pressure(_pyzvo, min(rounds, 3))
        step("puts beside ~250k leased objects renewed every second; batch_add_lease of 100k")
        results["leases"] = lease_bench.run(_pyzvo, rounds)
        step("64 KiB puts with metrics and KV events on, against off")
        results["observe"] = observe_bench.observability_cost(_pyzvo, rounds)

        step("Redis peer")
        client = server.client()
        peer = {"version": server.version, "client_version": redis.__version__, "transfers": {}}
        for size in sizes:
            peer["transfers"][size] = redis_peer.transfers(client, size, rounds, rng)
        step("get_into against Redis GET, 1 MiB, round by round")
        peer["head_to_head"] = redis_peer.head_to_head(client, store, MiB, rounds, rng)
        results["redis"] = peer
        client.close()
    finally:
        store.close()
        server.stop()

    results["multiprocess"] = multiprocess.run(rounds, step)
    try:
        results["cross_host"] = cross_host.run(rounds, step)
    except BenchFailure as failure:  # the other groups' figures are still reported
        results["cross_host"] = {"error": str(failure)}
        step(f"cross_host failed: {failure}")

    try:
        results["failover"] = failover.run(rounds, step)
    except BenchFailure as failure:
        results["failover"] = {"error": str(failure)}
        step(f"failover failed: {failure}")

    try:
        results["backup_cost"] = backup_cost.run(rounds, step)
    except BenchFailure as failure:
        results["backup_cost"] = {"error": str(failure)}
        step(f"backup_cost failed: {failure}")

    try:
        results["repair"] = repair_bench.run(rounds, step)
    except BenchFailure as failure:
        results["repair"] = {"error": str(failure)}
        step(f"repair failed: {failure}")

    try:
        results["engines"] = engines_bench.run(rounds, step)
    except BenchFailure as failure:
        results["engines"] = {"error": str(failure)}
        step(f"engines failed: {failure}")

    try:
        results["meta_rtt"] = meta_rtt.run(rounds, step, args.quick)
    except BenchFailure as failure:
        results["meta_rtt"] = {"error": str(failure)}
        step(f"meta_rtt failed: {failure}")

    step("console round trips")
    results["console"] = console(args.quick)

    results["seconds"] = time.perf_counter() - t0
    data = plain(results)
    with open(os.path.join(args.out, "latest.json"), "w") as f:
        json.dump(data, f, indent=1)
    path = report.write(data, args.out)
    with open(path, "a") as f:  # the engine figures, a section of their own
        f.write("\n".join(engines_bench.section(data.get("engines"))) + "\n")
    step(f"report written to {os.path.relpath(path, ROOT)}")
    if args.readme and not report.update_readme(data, os.path.join(ROOT, "README.md")):
        print("README.md has no benchmark summary block to update", file=sys.stderr)
    for goal, target, measured, met in report.goals(data) + engines_bench.goals(
            data.get("engines")):
        print(f"  {'met   ' if met else 'MISSED'} {goal}: {measured} (target {target})")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchFailure as failure:
        print(f"benchmark failed: {failure}", file=sys.stderr)
        sys.exit(1)
