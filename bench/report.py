"""The Markdown report and the plots of one benchmark run."""
from __future__ import annotations

import datetime
import os

import backup_cost
from common import MiB, fmt, fmt_worst, size_label
import meta_rtt
import small_values
from redis_peer import REDIS_OPS
from store_bench import TRANSFER_OPS


def goals(results: dict) -> list:
    """(goal, target, measured text, met) for each goal of the run."""
    rows = []
    one = results.get("transfers", {}).get(str(MiB))
    if one:
        for op, target in (("get_into", 0.85), ("batch_get_into", 0.85), ("put_from", 0.80),
                           ("batch_put_from", 0.80), ("get", 0.45), ("get_dropped", 0.45)):
            r = one["ratio"][op]
            label = ("`get` 1 MiB, each value dropped at once" if op == "get_dropped"
                     else f"`{op}` 1 MiB")
            rows.append((f"{label} / memcpy", f"≥ {target:.2f}", fmt(r), r["median"] >= target))
    lay = results.get("layered")
    if lay:
        for op in ("batch_put_from_layers", "batch_get_into_layers"):
            r = lay["ratio"][op]
            rows.append((f"`{op}` ({lay['layers']} × {size_label(lay['segment'])}, "
                         f"{lay['keys']} keys) / memcpy", "≥ 0.80", fmt(r), r["median"] >= 0.80))
    thr = results.get("threads")
    if thr:
        r = thr["relative_scaling"]
        rows.append(("two-thread scaling of `get_into` / memcpy's", "≥ 0.90",
                     f"{fmt(r)}: {thr['get_into_scaling']['median']:.2f}× against "
                     f"{thr['memcpy_scaling']['median']:.2f}×", r["median"] >= 0.90))
    ct = results.get("copy_threads")
    if ct:
        for op in ("batch_get_into", "batch_put_from"):
            r = ct["ratio_to_one_thread_memcpy"]["2"][op]
            rows.append((f"`{op}` {ct['count']} × {size_label(ct['size'])} with two copy threads "
                         f"/ one thread's memcpy", "≥ 1.6", fmt(r), r["median"] >= 1.6))
    small = results.get("small")
    if small:
        r = small["batch_vs_dict"]
        rows.append(("`batch_is_exist` per key / dict lookup", "≤ 3.0",
                     f"{fmt(r)}: {small['batch_is_exist_ns']['median']:.0f} ns against "
                     f"{small['dict_ns']['median']:.0f} ns", r["median"] <= 3.0))
    tiny = results.get("tiny")
    if tiny:
        for op in ("put", "get"):
            r = tiny[f"{op}_us"]
            rows.append((f"`{op}` of a {tiny['size']}-byte object, one thread", "≤ 1.5 µs",
                         f"{fmt(r)} µs (dict: {tiny[f'dict_{op}_us']['median']:.2f} µs)",
                         r["median"] <= 1.5))
    faults = results.get("get_faults")
    if faults:
        r = faults["faults"]["dropped"]
        rows.append((f"`get` {size_label(faults['size'])}, each value dropped at once: minor "
                     f"page faults per call", "≤ 8", fmt(r, 1), r["median"] <= 8))
    evict = results.get("eviction")
    if evict:
        for size, figures in evict["sizes"].items():
            rows.append((f"`put` {size_label(int(size))} at the high watermark with "
                         f"{figures['full']['live']:,} live objects / in an empty tier", "≤ 2×",
                         f"{figures['ratio']:.2f}×: {figures['full']['us']['median']:.1f} against "
                         f"{figures['empty']['us']['median']:.1f} µs", figures["ratio"] <= 2))
    rows += lease_goals(results.get("leases"))
    observe = results.get("observe")
    if observe:
        r = observe["ratio"]
        rows.append((f"`put_from` {size_label(observe['size'])} with metrics and KV events on "
                     "(a subscriber connected) / off", "≥ 0.95",
                     f"{fmt(r)}: {observe['on_gbps']['median']:.2f} against "
                     f"{observe['off_gbps']['median']:.2f} GB/s", r["median"] >= 0.95))
    h2h = results.get("redis", {}).get("head_to_head")
    if h2h:
        r = h2h["ratio"]
        rows.append(("`get_into` 1 MiB / Redis GET 1 MiB (same rounds)", "≥ 8",
                     f"{fmt(r, 1)}: {h2h['get_into']['median']:.2f} against "
                     f"{h2h['GET']['median']:.2f} GB/s", r["median"] >= 8))
    rows += multiprocess_goals(results.get("multiprocess"))
    rows += small_values.goals(results)
    rows += cross_host_goals(results.get("cross_host"))
    rows += failover_goals(results.get("failover"))
    rows += backup_cost.goals(results.get("backup_cost"))
    rows += repair_goals(results.get("repair"))
    rows += meta_rtt.goals(results.get("meta_rtt"))
    return rows


READS = "first read", "repeated read"


def lease_goals(leases) -> list:
    """Puts beside leased objects renewed every second, and one batch_add_lease of 100k keys."""
    if not leases:
        return []
    rows = []
    put = leases["put_latency"]
    leased, empty = put["leased"], put["empty"]
    where = (f"beside {leased['live']:,} leased objects renewed every second "
             f"({put['ttl_ms'] / 1000:g} s leases)")
    rows.append((f"`put` {size_label(put['size'])} p99 {where} / in an empty tier", "≤ 2×",
                 f"{put['p99_ratio']:.2f}×: {leased['p99_us']['median']:.1f} against "
                 f"{empty['p99_us']['median']:.1f} µs; leases lapsed: {leased['lapsed']}",
                 put["p99_ratio"] <= 2 and leased["lapsed"] == 0))
    rows.append((f"`put` {size_label(put['size'])} longest {where}", "≤ 10 ms",
                 f"{put['max_us'] / 1e3:.1f} ms (empty tier: "
                 f"{max(empty['max_us']['samples']) / 1e3:.1f} ms)", put["max_us"] <= 10_000))
    call = leases["lease_call"]
    for name, text in (("renew_ms", "a renewal"), ("first_ms", "a first lease")):
        r = call[name]
        rows.append((f"`batch_add_lease` of {call['keys']:,} keys, {text}", "≤ 20 ms",
                     fmt(r, 1, " ms"), r["median"] <= 20))
    return rows


def multiprocess_goals(mp) -> list:
    """The goals of the figures across processes; reads of keys the reader never read before
    and of keys it has read are separate rows."""
    if not mp:
        return []
    rows = []
    where = "reader and writer in other processes"
    for key, label, target in ((f"get_into/{MiB}", "`get_into` 1 MiB", 0.85),
                               (f"batch_get_into/{MiB}", "`batch_get_into` 64 × 1 MiB", 0.90),
                               (f"get_into/{64 * 1024}", "`get_into` 64 KiB", 0.60)):
        figure = mp["reads"][key]
        for name, text in zip(("first", "repeated"), READS):
            r = figure["ratio"][name]
            rows.append((f"{label} / memcpy, {where}, {text}", f"≥ {target:.2f}", fmt(r),
                         r["median"] >= target))
    for op, label, target in (("put_from", "`put_from` 1 MiB", 0.70),
                              ("batch_put_from", "`batch_put_from` 64 × 1 MiB", 0.85)):
        r = mp["puts"]["ratio"][op]
        rows.append((f"{label} / memcpy, into another process's segment", f"≥ {target:.2f}",
                     fmt(r), r["median"] >= target))
    rows += own_put_goals(mp)
    threads = mp.get("copy_threads")
    if threads:
        for op in ("batch_get_into", "batch_put_from"):
            r = threads["ratio"][2][op] if 2 in threads["ratio"] else threads["ratio"]["2"][op]
            rows.append((f"`{op}` {threads['objects']} × {size_label(threads['size'])} with two "
                         f"copy threads / one thread's memcpy, across processes (the objects in "
                         f"another process's segment)", "≥ 1.6", fmt(r), r["median"] >= 1.6))
    small = mp["small"]
    for name, text in zip(("first", "repeated"), READS):
        r = small[f"exist_p50_us_{name}"]
        rows.append((f"`is_exist` of another process's key, p50, {text.replace('read', 'asking')}",
                     "≤ 20 µs", fmt(r, 1, " µs"), r["median"] <= 20))
    for name, text in zip(("first", "repeated"), READS):
        r = small[f"batch_ns_{name}"]
        rows.append((f"`batch_is_exist` of {small['keys']} keys of another process, per key, "
                     f"{text.replace('read', 'asking')}", "≤ 1 µs",
                     f"{r['median'] / 1e3:.2f} µs ({r['min'] / 1e3:.2f}–{r['max'] / 1e3:.2f})",
                     r["median"] <= 1000))
    four = mp["four_readers"]
    for name, text in zip(("first", "repeated"), READS):
        r = four[f"{name}_ratio"]
        rows.append((f"{four['readers']} reader processes at once, aggregate / two memcpy "
                     f"threads' aggregate, {text}", "≥ 0.80",
                     f"{fmt(r)}: {four[f'{name}_gbps']['median']:.2f} against "
                     f"{four['memcpy2_gbps']['median']:.2f} GB/s", r["median"] >= 0.80))
    ray = mp.get("ray")
    if ray and "vs_ray" in mp:
        for name, text in zip(("first", "repeated"), READS):
            x = mp["vs_ray"][name]["ratio_of_ratios"]
            rows.append((f"`get_into` 1 MiB across processes / Ray's `ray.get` + copy, {text}",
                         "≥ 2×", f"{x:.2f}×: {mp['reads'][f'get_into/{MiB}']['ratio'][name]['median']:.2f} "
                         f"against {ray['ratio'][name]['median']:.2f} of memcpy", x >= 2))
    return rows


# Figures between test hosts: (where in the results, label, goal).
CROSS_HOST_GOALS = (
    (("reads", "batch_get_into"), "`batch_get_into` 64 × 1 MiB from another host", 0.80),
    (("reads", "get_into"), "`get_into` 1 MiB from another host", 0.60),
    (("puts", None), "`batch_put_from` 64 × 1 MiB into another host's segment", 0.70),
)


def cross_host_goals(xh) -> list:
    """The goals between hosts, as ratios to one iperf3 stream over the same links; reads of
    keys the reader never read and of keys it has read are separate rows."""
    if not xh:
        return []
    if "error" in xh:
        return [(f"{label} / iperf3 single stream", f"≥ {target:.2f}",
                 f"not measured: {xh['error']}", False) for _, label, target in CROSS_HOST_GOALS]
    rows = []
    reference = xh["iperf3_gbps"]["median"]
    rows += small_reads_goals(xh.get("small_reads"))
    for (kind, op), label, target in CROSS_HOST_GOALS:
        if kind == "reads":
            figure = xh["reads"][op]
            cases = [(name, f", {text}") for name, text in zip(("first", "repeated"), READS)]
        else:
            figure, cases = xh["puts"], [("batch_put_from", "")]
        for name, text in cases:
            r = figure["ratio"][name]
            rows.append((f"{label} / iperf3 single stream{text}", f"≥ {target:.2f}",
                         f"{fmt(r)}: {figure['gbps'][name]['median']:.2f} against "
                         f"{reference:.2f} GB/s", r["median"] >= target))
    return rows


SMALL_READS_TARGET = 4.0


def small_reads_goals(small) -> list:
    """Small objects from another host: the aggregated batch read against the plain one, same
    rounds, same keys."""
    if not small:
        return []
    label = (f"`batch_get_into` {small['objects']} × {size_label(small['size'])} from another "
             f"host, `aggregate_io` on / off")
    rows = []
    for read, text in zip(("first", "repeated"), READS):
        r = small["speedup"][read]
        rows.append((f"{label}, {text}", f"≥ {SMALL_READS_TARGET:.0f}×",
                     f"{fmt(r)}×: {small['gbps']['aggregated_' + read]['median']:.3f} against "
                     f"{small['gbps']['plain_' + read]['median']:.3f} GB/s",
                     r["median"] >= SMALL_READS_TARGET))
    return rows


def failover_goals(fo) -> list:
    """Standby meta services: from a leader's signal to the first put its successor serves,
    over every kill (min–max), and the share of surviving objects read back."""
    if not fo:
        return []
    # A goal on the worst sample shows the worst first; the others, the median.
    goals = [("sigkill_s", f"leader SIGKILL → first successful put (lease TTL {fo.get('lease_ttl_s', 2)} s), median", "≤ 3 s", fmt, lambda r: r["median"] <= 3.0),
             ("sigkill_s", "leader SIGKILL → first successful put, worst", "≤ 5 s", fmt_worst, lambda r: r["max"] <= 5.0),
             ("sigterm_s", "leader SIGTERM → first successful put, worst", "≤ 0.5 s", fmt_worst, lambda r: r["max"] <= 0.5),
             ("readable", "objects readable after a failover, of those whose bytes survive, worst", "100 %",
              lambda r, digits: fmt_worst(r, digits, worst="min"), lambda r: r["min"] >= 1.0)]
    if "error" in fo:
        return [(label, target, f"not measured: {fo['error']}", False) for _, label, target, _, _ in goals]
    return [(label, target, show(fo[key], 3), met(fo[key])) for key, label, target, show, met in goals]


def repair_goals(rp) -> list:
    """Repair: from a client's SIGKILL until every object it held a replica of is whole again."""
    if not rp:
        return []
    label = "1 GiB back to 2 replicas after a client's SIGKILL, one host, worst"
    if "error" in rp:
        return [(label, "≤ 5 s", f"not measured: {rp['error']}", False)]
    return [(label, "≤ 5 s", fmt_worst(rp["repair_s"], 2, " s"), rp["repair_s"]["max"] <= 5.0)]


def cross_host_section(xh) -> list:
    if not xh:
        return []
    lines = ["", "## Across hosts", ""]
    if "error" in xh:
        return lines + [f"Not measured: {xh['error']}"]
    hosts = xh["hosts"]
    shm = ("share this machine's /dev/shm (so same-host paths may carry the bytes)"
           if xh["shared_shm"] else "each have a /dev/shm of their own")
    lines += [f"Test hosts made of network namespaces on one bridge (veth pairs), which {shm}: "
              f"the meta service on a ({hosts['a']}, `{xh['url']}`), a writer on b "
              f"({hosts['b']}) that holds all the memory, a reader on c ({hosts['c']}) "
              f"without memory of its own; clients use `protocol = host_tcp` on their host's "
              f"address. The reference is one iperf3 TCP stream from b to c over the same links "
              f"({xh['iperf3_seconds']} s, before and after the store's figures): "
              f"{fmt(xh['iperf3_gbps'])} GB/s. Each round's figure is divided by its median.",
              "", "| operation | objects | first read GB/s | ratio | repeated read GB/s | "
              "ratio |", "|---|---:|---:|---:|---:|---:|"]
    for op, figure in xh["reads"].items():
        lines.append(f"| `{op}` {size_label(xh['size'])}, c reads b's | {xh['objects']} | "
                     f"{fmt(figure['gbps']['first'])} | {fmt(figure['ratio']['first'])} | "
                     f"{fmt(figure['gbps']['repeated'])} | {fmt(figure['ratio']['repeated'])} |")
    small = xh.get("small_reads")
    if small:
        lines += ["", f"Small objects: `batch_get_into` of {small['objects']} objects of "
                  f"{size_label(small['size'])} per round, by two readers on c in the same rounds, "
                  f"one with `aggregate_io` off and one with it on (`aggregate_num` "
                  f"{small['aggregate_num']}):", "",
                  "| read | off GB/s | on GB/s | on / off |", "|---|---:|---:|---:|"]
        for read in ("first", "repeated"):
            lines.append(f"| {read} | {fmt(small['gbps']['plain_' + read])} | "
                         f"{fmt(small['gbps']['aggregated_' + read])} | "
                         f"{fmt(small['speedup'][read])} |")
    small = xh.get("small_puts")
    if small:
        lines += ["", f"Small objects written: `batch_put_from` of {small['objects']} new "
                  f"objects of {size_label(small['size'])} per round from c into b's segment, "
                  f"by the same two readers: off {fmt(small['gbps']['plain'])} GB/s, on "
                  f"{fmt(small['gbps']['aggregated'])} GB/s, on / off {fmt(small['speedup'])}."]
    p = xh["puts"]
    lines += ["", f"Puts by the reader on c of {xh['objects']} new objects of "
              f"{size_label(xh['size'])} per round, into b's segment:", "",
              "| operation | GB/s | ratio to iperf3 |", "|---|---:|---:|"]
    for op in ("put_from", "batch_put_from"):
        lines.append(f"| `{op}` | {fmt(p['gbps'][op])} | {fmt(p['ratio'][op])} |")
    return lines


def own_put_goals(mp) -> list:
    """Puts whose one replica lands in the writer's own memory (no placement round trip)."""
    rows = []
    if "own_puts" in mp:
        r = mp["own_puts"]["ratio"]["put_from"]
        rows.append(("`put_from` 1 MiB / memcpy across processes, writer holding its own memory",
                     "≥ 0.80", fmt(r), r["median"] >= 0.80))
    if "small_puts" in mp:
        s = mp["small_puts"]
        own, placed = s["own_p50_us"], s["memoryless_p50_us"]
        rows.append((f"`put` of a {s['value_bytes']}-byte value across processes, p50, writer "
                     f"holding its own memory (one call) against a writer without memory "
                     f"(placement and publish)", "≤ 0.6 × the placed put's",
                     f"{fmt(own, 1, ' µs')} against {fmt(placed, 1, ' µs')}",
                     own["median"] <= 0.6 * placed["median"]))
    return rows


def own_put_section(mp) -> list:
    if "own_puts" not in mp:
        return []
    p = mp["own_puts"]
    lines = ["", f"Puts by a writer holding its own memory, of {p['objects']} new objects of "
             f"{size_label(p['size'])} per round: the one replica lands in room the service set "
             f"aside for it ahead of need, so a put is one copy and one publish call:", "",
             "| operation | GB/s | ratio to memcpy |", "|---|---:|---:|",
             f"| memcpy | {fmt(p['gbps']['memcpy'])} | |"]
    for op in ("put_from", "batch_put_from"):
        lines.append(f"| `{op}` | {fmt(p['gbps'][op])} | {fmt(p['ratio'][op])} |")
    if "small_puts" in mp:
        s = mp["small_puts"]
        lines += ["", f"`put` of a {s['value_bytes']}-byte value into a new key, each call timed "
                  f"alone ({s['keys']} per round):", "",
                  "| writer | p50 µs | p99 µs |", "|---|---:|---:|",
                  f"| holding its own memory | {fmt(s['own_p50_us'], 1)} | "
                  f"{fmt(s['own_p99_us'], 1)} |",
                  f"| without memory (placed in the holder's segment) | "
                  f"{fmt(s['memoryless_p50_us'], 1)} | {fmt(s['memoryless_p99_us'], 1)} |"]
    return lines


def multiprocess_section(mp) -> list:
    if not mp:
        return []
    lines = ["", "## Across processes", "",
             f"A meta service process (`{mp['url']}`, gRPC) and clients in other processes: a "
             f"holder, the only client with memory ({mp['holder_dram']} of DRAM, every object "
             f"lives in its shared-memory segments, idle while figures are measured), a writer "
             f"and readers without memory of their own. No figure touches memory of the process "
             f"that measures it. Ratios are taken round by round against memcpy measured in the "
             f"process that makes the calls. In every round the writer puts new keys; the "
             f"reader reads each once (*first read*: a key it never read) and then again "
             f"(*repeated read*).", "",
             "| operation | objects | memcpy GB/s | first read GB/s | ratio | repeated read "
             "GB/s | ratio |", "|---|---:|---:|---:|---:|---:|---:|"]
    for figure in mp["reads"].values():
        lines.append(f"| `{figure['op']}` {size_label(figure['size'])} | {figure['objects']} | "
                     f"{fmt(figure['gbps']['memcpy'])} | {fmt(figure['gbps']['first'])} | "
                     f"{fmt(figure['ratio']['first'])} | {fmt(figure['gbps']['repeated'])} | "
                     f"{fmt(figure['ratio']['repeated'])} |")
    p = mp["puts"]
    lines += ["", f"Puts by the writer of {p['objects']} new objects of "
              f"{size_label(p['size'])} per round, into the holder's segments:", "",
              "| operation | GB/s | ratio to memcpy |", "|---|---:|---:|",
              f"| memcpy | {fmt(p['gbps']['memcpy'])} | |"]
    for op in ("put_from", "batch_put_from"):
        lines.append(f"| `{op}` | {fmt(p['gbps'][op])} | {fmt(p['ratio'][op])} |")
    lines += own_put_section(mp)
    s = mp["small"]
    lines += ["", f"Small operations of the reader over {s['keys']} keys the writer put in that "
              f"round (64-byte values); each `is_exist` call timed alone, percentiles within "
              f"the round. Keys nobody put are answered from the shared directory as well, "
              f"without a call to the service (its round trip is the meta_rtt figure).", "",
              "| operation | first asking | repeated asking |", "|---|---:|---:|",
              f"| `is_exist` p50 µs | {fmt(s['exist_p50_us_first'], 1)} | "
              f"{fmt(s['exist_p50_us_repeated'], 1)} |",
              f"| `is_exist` p99 µs | {fmt(s['exist_p99_us_first'], 1)} | "
              f"{fmt(s['exist_p99_us_repeated'], 1)} |",
              f"| `batch_is_exist` ns per key | {fmt(s['batch_ns_first'], 0)} | "
              f"{fmt(s['batch_ns_repeated'], 0)} |",
              f"| `is_exist` of a missing key (the shared directory), p50 / p99 µs | "
              f"{fmt(s['missing_p50_us'], 1)} / {fmt(s['missing_p99_us'], 1)} | |"]
    f = mp["four_readers"]
    lines += ["", f"{f['readers']} reader processes at once, each `get_into` of its own "
              f"{f['per_reader']} objects of {size_label(f['size'])}, started together; "
              f"aggregate = all bytes over the time from the first start to the last end. The "
              f"reference is two threads of one process, each copying {f['per_reader']} objects "
              f"of the same size.", "",
              "| | aggregate GB/s | ratio to two memcpy threads |", "|---|---:|---:|",
              f"| two memcpy threads | {fmt(f['memcpy2_gbps'])} | |",
              f"| first read | {fmt(f['first_gbps'])} | {fmt(f['first_ratio'])} |",
              f"| repeated read | {fmt(f['repeated_gbps'])} | {fmt(f['repeated_ratio'])} |"]
    ray = mp.get("ray")
    if ray:
        ours = mp["reads"][f"get_into/{MiB}"]
        lines += ["", f"The peer: Ray {ray['version']}'s object store, a local instance started by "
                  f"the benchmark after the store's processes have gone. An actor puts "
                  f"{ray['objects']} new numpy arrays of {size_label(ray['size'])} per round; "
                  f"another process reads each with `ray.get` and copies it into a preallocated "
                  f"array, first read and repeated read. The comparison uses each side's ratio "
                  f"to memcpy in its own process and rounds (raw GB/s in brackets).", "",
                  "| | memcpy GB/s | first read GB/s | ratio | repeated read GB/s | ratio |",
                  "|---|---:|---:|---:|---:|---:|",
                  f"| Ray `ray.get` + copy | {fmt(ray['gbps']['memcpy'])} | "
                  f"{fmt(ray['gbps']['first'])} | {fmt(ray['ratio']['first'])} | "
                  f"{fmt(ray['gbps']['repeated'])} | {fmt(ray['ratio']['repeated'])} |",
                  f"| `get_into` | {fmt(ours['gbps']['memcpy'])} | {fmt(ours['gbps']['first'])} "
                  f"| {fmt(ours['ratio']['first'])} | {fmt(ours['gbps']['repeated'])} | "
                  f"{fmt(ours['ratio']['repeated'])} |",
                  f"| `get_into` / Ray | | | {mp['vs_ray']['first']['ratio_of_ratios']:.2f}× "
                  f"({mp['vs_ray']['first']['ratio_of_gbps']:.2f}×) | | "
                  f"{mp['vs_ray']['repeated']['ratio_of_ratios']:.2f}× "
                  f"({mp['vs_ray']['repeated']['ratio_of_gbps']:.2f}×) |"]
    left = mp.get("segments_left")
    lines += ["", "Segments of these processes still mapped by any process once they had "
              "gone: " +
              (", ".join(f"`{p}`" for p in left) if left else "none.")]
    return lines


def plot(results: dict, out_dir: str) -> list:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    transfers = results["transfers"]
    sizes = sorted(int(s) for s in transfers)
    xs = [s / 1024 for s in sizes]
    files = []

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2), dpi=80)
    left.plot(xs, [transfers[str(s)]["gbps"]["memcpy"]["median"] for s in sizes], "k--",
              linewidth=2, label="memcpy (np.copyto)")
    for op in TRANSFER_OPS:
        left.plot(xs, [transfers[str(s)]["gbps"][op]["median"] for s in sizes], marker="o",
                  markersize=3, label=op)
    redis = results.get("redis", {}).get("transfers")
    if redis:
        for op in ("GET", "pipelined GET"):
            left.plot(xs, [redis[str(s)]["gbps"][op]["median"] for s in sizes], ":",
                      marker="x", label=f"Redis {op}")
    left.set_xscale("log", base=2)
    left.set_yscale("log")
    left.set_xlabel("object size (KiB)")
    left.set_ylabel("GB/s (median)")
    left.set_title("throughput by object size")
    left.grid(True, which="both", alpha=0.3)
    left.legend(fontsize=7)

    for op in TRANSFER_OPS:
        right.plot(xs, [transfers[str(s)]["ratio"][op]["median"] for s in sizes], marker="o",
                   markersize=3, label=op)
    right.axhline(1.0, color="k", linestyle="--", linewidth=1)
    right.set_xscale("log", base=2)
    right.set_xlabel("object size (KiB)")
    right.set_ylabel("ratio to memcpy (median)")
    right.set_title("fraction of the memcpy ceiling")
    right.grid(True, which="both", alpha=0.3)
    right.legend(fontsize=7)
    fig.tight_layout()
    path = os.path.join(out_dir, "throughput.png")
    fig.savefig(path)
    plt.close(fig)
    files.append(path)
    return files


def write(results: dict, out_dir: str) -> str:
    plots = plot(results, out_dir)
    m = results["machine"]
    lines = [
        "# Benchmark report",
        "",
        f"Run {results['started']} UTC, {results['seconds']:.0f} s, {results['rounds']} measured "
        f"rounds per figure after one warm-up round. Every figure is the median of the rounds, "
        f"with (min–max).",
        "",
        f"Machine: {m['cpu_model']}, {m['cores']} cores ({m['usable_cores']} usable), "
        f"{m['memory_gib']} GiB, Linux {m['kernel']}; Python {m['python']}, numpy {m['numpy']}. "
        f"Load average at start: {', '.join(f'{x:.2f}' for x in m['load_average_at_start'])}.",
        "",
        "Ratios to memcpy are taken round by round: each round copies the same number of objects "
        "of the same size with `np.copyto` between preallocated arrays (one call per object) and "
        "then runs the store operation, and the ratio of the two times is that round's figure.",
        "",
        "## Goals",
        "",
        "| goal | target | measured | met |",
        "|---|---|---|---|",
    ]
    for goal, target, measured, met in goals(results):
        lines.append(f"| {goal} | {target} | {measured} | {'yes' if met else '**no**'} |")

    transfers = results["transfers"]
    sizes = sorted(int(s) for s in transfers)
    lines += ["", "## Transfers by object size (GB/s)", "",
              "| size | objects | memcpy | " + " | ".join(TRANSFER_OPS) + " |",
              "|---|---:|" + "---:|" * (1 + len(TRANSFER_OPS))]
    for s in sizes:
        t = transfers[str(s)]
        cells = [fmt(t["gbps"][op]) for op in ("memcpy",) + TRANSFER_OPS]
        lines.append(f"| {size_label(s)} | {t['objects']} | " + " | ".join(cells) + " |")
    lines += ["", "Ratio to memcpy:", "",
              "| size | " + " | ".join(TRANSFER_OPS) + " |",
              "|---|" + "---:|" * len(TRANSFER_OPS)]
    for s in sizes:
        t = transfers[str(s)]
        lines.append(f"| {size_label(s)} | " +
                     " | ".join(fmt(t["ratio"][op]) for op in TRANSFER_OPS) + " |")
    lines += ["", "`get` keeps every value it read alive until the round ends; `get_dropped` lets "
              "each go before the next read. Both copy twice (the store hands out a new block, "
              "the module copies it into `bytes`); kept values also need fresh memory. The module "
              "asks the kernel for a large value's pages in one call rather than one fault per "
              "page, but the kernel still zeroes every fresh page, a third pass over the bytes. "
              "Where values are kept, glibc's transparent huge pages for the heap "
              "(`GLIBC_TUNABLES=glibc.malloc.hugetlb=1`) make that pass cheaper.", "",
              f"![throughput]({os.path.basename(plots[0])})"]

    lay = results.get("layered")
    if lay:
        lines += ["", "## Layered transfers", "",
                  f"{lay['keys']} keys per batch, {lay['layers']} segments of "
                  f"{size_label(lay['segment'])} per key, laid out layer-major in caller memory "
                  f"as an inference engine's cache is. The ceiling is the same gather done by "
                  f"numpy in one strided copy.", "",
                  "| operation | GB/s | ratio to memcpy |", "|---|---:|---:|",
                  f"| memcpy (strided np.copyto) | {fmt(lay['gbps']['memcpy'])} | |"]
        for op in ("batch_put_from_layers", "batch_get_into_layers"):
            lines.append(f"| `{op}` | {fmt(lay['gbps'][op])} | {fmt(lay['ratio'][op])} |")

    thr = results.get("threads")
    if thr:
        lines += ["", "## Two threads against one", "",
                  f"Each thread moves its own {thr['per_thread']} objects of "
                  f"{size_label(thr['size'])}; scaling is the two-thread throughput over the "
                  f"one-thread throughput.", "",
                  "| | one thread GB/s | two threads GB/s | scaling |", "|---|---:|---:|---:|",
                  f"| memcpy | {fmt(thr['memcpy_1'])} | {fmt(thr['memcpy_2'])} | "
                  f"{fmt(thr['memcpy_scaling'])} |",
                  f"| `get_into` | {fmt(thr['get_into_1'])} | {fmt(thr['get_into_2'])} | "
                  f"{fmt(thr['get_into_scaling'])} |"]

    ct = results.get("copy_threads")
    if ct:
        ratios = ct["ratio_to_one_thread_memcpy"]
        lines += ["", "## One call's copies over several threads", "",
                  f"One `batch_put_from` and one `batch_get_into` of {ct['count']} objects of "
                  f"{size_label(ct['size'])}, with `read_thread_pool_size` and "
                  f"`write_thread_pool_size` set to 1 and to 2, as ratios to one thread's "
                  f"memcpy of the same bytes.", "",
                  "| threads | `batch_put_from` | `batch_get_into` |", "|---:|---:|---:|"]
        for threads_ in sorted(ratios):
            lines.append(f"| {threads_} | {fmt(ratios[threads_]['batch_put_from'])} | "
                         f"{fmt(ratios[threads_]['batch_get_into'])} |")

    small = results.get("small")
    if small:
        lines += ["", "## Small operations", "",
                  f"{small['keys']} stored keys, each asked once per round.", "",
                  "| operation | ns per key | ratio to a dict lookup |", "|---|---:|---:|",
                  f"| `key in dict` (list comprehension) | {fmt(small['dict_ns'], 0)} | |",
                  f"| `is_exist` (one call per key) | {fmt(small['is_exist_ns'], 0)} | "
                  f"{fmt(small['single_vs_dict'])} |",
                  f"| `batch_is_exist` (one call) | {fmt(small['batch_is_exist_ns'], 0)} | "
                  f"{fmt(small['batch_vs_dict'])} |"]

    tiny = results.get("tiny")
    if tiny:
        lines += ["", "## Put and get of small objects", "",
                  f"{tiny['keys']} keys, a {tiny['size']}-byte value each, one thread. The dict "
                  f"store runs through the same Python loop (`[op(k, ...) for k in keys]`), so "
                  f"its line is what the loop itself costs.", "",
                  "| operation | µs per op | ratio to the dict |", "|---|---:|---:|",
                  f"| `dict[k] = v` | {fmt(tiny['dict_put_us'])} | |",
                  f"| `put` | {fmt(tiny['put_us'])} | {fmt(tiny['put_vs_dict'], 1)} |",
                  f"| `dict.get(k)` | {fmt(tiny['dict_get_us'])} | |",
                  f"| `get` | {fmt(tiny['get_us'])} | {fmt(tiny['get_vs_dict'], 1)} |"]

    faults = results.get("get_faults")
    if faults:
        label = size_label(faults["size"])
        lines += ["", f"## `get` {label}: time and page faults", "",
                  f"{faults['calls']} calls per round over {faults['objects']} stored objects; "
                  f"minor page faults from `getrusage`. *Dropped*: each value is let go before "
                  f"the next call. *Kept*: all values live until the round ends (fresh memory "
                  f"for each, faulted in once). The reference copies a {label} buffer into a "
                  f"new `bytes` object, without the store.", "",
                  "| | µs per call | minor faults per call |", "|---|---:|---:|"]
        for name, text in (("dropped", "`get`, values dropped"), ("kept", "`get`, values kept"),
                           ("copy_dropped", "`bytes(memoryview(...))`, dropped")):
            lines.append(f"| {text} | {fmt(faults['us'][name], 0)} | "
                         f"{fmt(faults['faults'][name], 1)} |")

    evict = results.get("eviction")
    if evict:
        lines += ["", "## Puts under eviction pressure", "",
                  f"A {evict['dram_size']} tier filled with {evict['filler']}-byte objects up to "
                  f"five hundred objects under its high watermark, every one of them leased so that none can go; "
                  f"each new object then pushes the tier over the watermark and the store must "
                  f"find what may go among all the others. The same puts into an empty tier of "
                  f"the same size are the reference. A figure stops after a fixed number of puts "
                  f"or a few seconds, whichever comes first.", "",
                  "| object size | live objects | puts | µs per put (full) | µs per put (empty) "
                  "| full / empty |", "|---|---:|---:|---:|---:|---:|"]
        for size, f in evict["sizes"].items():
            lines.append(f"| {size_label(int(size))} | {f['full']['live']:,} | "
                         f"{f['full']['puts']} | {fmt(f['full']['us'], 1)} | "
                         f"{fmt(f['empty']['us'], 1)} | {f['ratio']:.2f}× |")

    leases = results.get("leases")
    if leases:
        put, call = leases["put_latency"], leases["lease_call"]
        lines += ["", "## Puts beside leased objects, leases renewed every second", "",
                  f"A {put['dram_size']} tier holding {put['leased']['live']:,} objects of "
                  f"{put['filler']} bytes under {put['ttl_ms'] / 1000:g} s leases, renewed every "
                  f"{put['renew_period_s']:g} s by a second thread in batches of "
                  f"{put['renew_batch']:,} keys; new {size_label(put['size'])} objects are put "
                  f"for {put['seconds']:g} s per round and keep crossing the high watermark. The "
                  f"same puts into an empty tier of the same size are the reference. Latency per "
                  f"call, the Python call included.", "",
                  "| tier | puts | p50 µs | p99 µs | longest µs |", "|---|---:|---:|---:|---:|"]
        for state in ("empty", "leased"):
            f = put[state]
            lines.append(f"| {state} | {f['puts']:,} | {fmt(f['p50_us'], 2)} | "
                         f"{fmt(f['p99_us'], 2)} | {fmt(f['max_us'], 0)} |")
        leased = put["leased"]
        lines += ["", f"Renewal rounds took {fmt(leased['renew_round_ms'], 0, ' ms')}; "
                  f"{leased['lapsed']} leased objects were gone at the end.", "",
                  f"One `batch_add_lease` of {call['keys']:,} keys: first lease "
                  f"{fmt(call['first_ms'], 1, ' ms')}, renewal {fmt(call['renew_ms'], 1, ' ms')}; "
                  f"`batch_remove_lease` of them {fmt(call['drop_ms'], 1, ' ms')}."]

    redis = results.get("redis")
    if redis:
        lines += ["", "## The peer: Redis", "",
                  f"{redis['version']}, started by the benchmark on loopback (no persistence), "
                  f"driven by redis-py {redis['client_version']}; the batch forms are pipelined.",
                  "", "| size | " + " | ".join(REDIS_OPS) + " | `get_into` / GET |",
                  "|---|" + "---:|" * (len(REDIS_OPS) + 1)]
        for s in sizes:
            r = redis["transfers"][str(s)]
            ours = transfers[str(s)]["gbps"]["get_into"]["median"]
            lines.append(f"| {size_label(s)} | " +
                         " | ".join(fmt(r["gbps"][op]) for op in REDIS_OPS) +
                         f" | {ours / r['gbps']['GET']['median']:.1f} |")
        h2h = redis.get("head_to_head")
        if h2h:
            lines += ["", f"Head to head at {size_label(h2h['size'])} ({h2h['objects']} objects, "
                      f"both read in every round): `get_into` {fmt(h2h['get_into'])} GB/s, "
                      f"GET {fmt(h2h['GET'])} GB/s, ratio {fmt(h2h['ratio'], 1)}."]

    console = results.get("console")
    if console:
        lines += ["", "## Console", ""]
        if "error" in console:
            lines.append(f"Not measured: {console['error']}")
        else:
            lines += [f"Sample host `{console['host']}` (agent \"{console['agent']}\"), driven by "
                      f"a minimal console written in the benchmark; time from sending the exec "
                      f"frame to receiving the done frame.", "",
                      "| command | output bytes | round trip µs |", "|---|---:|---:|"]
            for key in ("small", "big"):
                c = console[key]
                lines.append(f"| `{c['command']}` | {c['output_bytes']:,} | "
                             f"{fmt(c['rtt_us'], 0)} |")
    lines += meta_rtt.section(results.get("meta_rtt"))
    lines += multiprocess_section(results.get("multiprocess"))
    lines += small_values.section(results)
    lines += cross_host_section(results.get("cross_host"))
    for note in results.get("notes", []):
        lines += ["", note]
    path = os.path.join(out_dir, "report.md")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


README_START = "<!-- benchmark summary: written by bench/run.py --readme -->"
README_END = "<!-- end of benchmark summary -->"


def readme_summary(results: dict) -> str:
    """The goals table and the plot, for the README's benchmark section."""
    m = results["machine"]
    lines = [README_START, "",
             f"Run {results['started']} UTC on {m['cpu_model']}, {m['cores']} cores (load average "
             f"{m['load_average_at_start'][0]:.1f} at start: the machine was shared); medians of "
             f"{results['rounds']} rounds with (min–max). Full figures: "
             f"[bench/results/report.md](bench/results/report.md).", "",
             "| goal | target | measured | met |", "|---|---|---|---|"]
    for goal, target, measured, met in goals(results):
        lines.append(f"| {goal} | {target} | {measured} | {'yes' if met else '**no**'} |")
    lines += ["", "![throughput by object size](bench/results/throughput.png)", "", README_END]
    return "\n".join(lines)


def update_readme(results: dict, readme_path: str) -> bool:
    """Replaces the summary block between its markers; False when the README has none."""
    with open(readme_path) as f:
        text = f.read()
    start, end = text.find(README_START), text.find(README_END)
    if start < 0 or end < start:
        return False
    text = text[:start] + readme_summary(results) + text[end + len(README_END):]
    with open(readme_path, "w") as f:
        f.write(text)
    return True


def stamp() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")


def brief(value):
    """Results with every series reduced to its median (min–max), for a quick look."""
    if isinstance(value, dict):
        if "median" in value and "samples" in value:
            return f"{value['median']:.3g} ({value['min']:.3g}–{value['max']:.3g})"
        return {k: brief(v) for k, v in value.items()}
    return value
