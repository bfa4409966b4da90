"""The meta service's round trip against a minimal gRPC echo service (store/bench/meta_rtt.cpp).

The program serves the meta service and two echo services (gRPC's synchronous and callback
APIs) in one process on TCP loopback, with the same server and channel settings and no TLS, and
times a client's Ping calls (the session and term checks every call makes, nothing else) against
echo calls, all taking turns call by call. The reference is the faster echo: what gRPC itself
costs here. A third echo call carries the session-token header as a client's calls do
(echo_token): Ping against it is what the service's own per-call work costs. The same pair on
a Unix-domain socket (the service's local socket, which clients of its host call through,
against a synchronous echo on a socket of its own): meta_ping_local, echo_sync_local. And the
service's call lane, which carries the same calls without gRPC (meta_ping_lane), against a bare
echo of frames of the lane's sizes on a Unix-domain stream socket (echo_unix): the floor under
any call on this machine.
"""
from __future__ import annotations

import json
import os
import subprocess

from common import BenchFailure, Series, build_program

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TARGETS = ("echo_sync", "echo_callback", "echo_token", "meta_ping", "echo_sync_local",
           "meta_ping_local", "echo_unix", "meta_ping_lane")
# Ping through each way in, and the echo of the same transport it is held against.
PAIRS = {"": ("meta_ping", None), "local_": ("meta_ping_local", "echo_sync_local"),
         "lane_": ("meta_ping_lane", "echo_unix")}


def find_program() -> str:
    """meta_rtt of the developer build (build/dev), else of build/bench; built (or brought up to
    date) first. ZVO_BENCH_BUILD names another build directory."""
    return build_program("meta_rtt", os.path.join("store", "bench", "meta_rtt"))


def summarize(raw: dict) -> dict:
    """The program's figures with the ratios to the faster echo: pooled over every call, and
    round by round (median, min, max)."""
    reference = min(("echo_sync", "echo_callback"), key=lambda name: raw[name]["p50_us"])
    result = {name: raw[name] for name in TARGETS}
    result.update({"rounds": raw["rounds"], "calls_per_round": raw["calls_per_round"],
                   "reference": reference})
    for q in ("p50", "p99"):
        result[f"token_echo_ratio_{q}"] = (raw["meta_ping"][f"{q}_us"]
                                           / raw["echo_token"][f"{q}_us"])
        for where, (ping, echo) in PAIRS.items():
            ours, ref = raw[ping], raw[echo or reference]
            result[f"{where}ratio_{q}"] = ours[f"{q}_us"] / ref[f"{q}_us"]
            result[f"{where}round_ratio_{q}"] = Series(
                [a / b for a, b in zip(ours[f"round_{q}_us"], ref[f"round_{q}_us"])]).as_dict()
    return result


def run(rounds: int, step, quick: bool = False) -> dict:
    step("meta service round trip against a gRPC echo")
    try:
        program = find_program()
    except (subprocess.CalledProcessError, OSError) as error:
        raise BenchFailure(f"meta_rtt could not be built ({error})")
    args = [program, "--rounds", str(max(rounds // 2, 3) if quick else max(rounds, 5)),
            "--calls", "500" if quick else "2000"]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise BenchFailure(f"meta_rtt failed: {proc.stderr.strip()[-500:]}")
    last = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if not last:
        raise BenchFailure(f"meta_rtt printed no figures: {proc.stdout.strip()[-500:]}")
    result = summarize(json.loads(last[-1]))
    result["program"] = os.path.relpath(program, ROOT)
    return result


def goals(mr) -> list:
    """Ping's p50 and p99 over the faster echo's, every call pooled; the rounds' spread shown."""
    if not mr:
        return []
    labels = (("p50", "", "meta service round trip p50 (Ping) / gRPC echo p50"),
              ("p99", "", "meta service round trip p99 (Ping) / gRPC echo p99"),
              ("p50", "local_", "the same through the local socket, p50 (Unix-domain socket)"),
              ("p99", "local_", "the same through the local socket, p99 (Unix-domain socket)"),
              ("p50", "lane_", "the same through the call lane, p50 (against a bare echo on a "
                               "Unix-domain stream socket)"),
              ("p99", "lane_", "the same through the call lane, p99 (against a bare echo on a "
                               "Unix-domain stream socket)"))
    if "error" in mr:
        return [(label, "≤ 1.2", f"not measured: {mr['error']}", False) for _, _, label in labels]
    rows = []
    for q, where, label in labels:
        ratio = mr[f"{where}ratio_{q}"]
        spread = mr[f"{where}round_ratio_{q}"]
        ours, ref = PAIRS[where]
        ref = ref or mr["reference"]
        rows.append((label, "≤ 1.2",
                     f"{ratio:.2f} (rounds {spread['min']:.2f}–{spread['max']:.2f}): "
                     f"{mr[ours][f'{q}_us']:.0f} against {mr[ref][f'{q}_us']:.0f} µs",
                     ratio <= 1.2))
    return rows


def section(mr) -> list:
    if not mr:
        return []
    lines = ["", "## Meta service round trip", ""]
    if "error" in mr:
        return lines + [f"Not measured: {mr['error']}"]
    lines += [f"`{mr['program']}`: one process, TCP loopback, no TLS, the service's server and "
              f"channel settings; {mr['rounds']} rounds of {mr['calls_per_round']} calls to "
              f"each target, the targets taking turns call by call. Ping goes through the "
              f"client's call path and the service's per-call checks (session token, term) and "
              f"does nothing else. The reference is the faster echo ({mr['reference']}).", "",
              "| target | p50 µs | p99 µs |", "|---|---:|---:|"]
    for name in TARGETS:
        lines.append(f"| {name} | {mr[name]['p50_us']:.1f} | {mr[name]['p99_us']:.1f} |")
    lines += ["", f"Ping / echo: p50 {mr['ratio_p50']:.2f}, p99 {mr['ratio_p99']:.2f}. Ping / the "
              f"echo carrying the session-token header (`echo_token`, the synchronous echo with "
              f"the header a client's calls carry): p50 {mr['token_echo_ratio_p50']:.2f}, p99 "
              f"{mr['token_echo_ratio_p99']:.2f}: what the service's own per-call work adds to "
              f"carrying the token. Through the local socket (Ping / the echo on a Unix-domain "
              f"socket): p50 {mr['local_ratio_p50']:.2f}, p99 {mr['local_ratio_p99']:.2f}. "
              f"Through the call lane (Ping / a bare echo on a Unix-domain stream socket, "
              f"`echo_unix`): p50 {mr['lane_ratio_p50']:.2f}, p99 {mr['lane_ratio_p99']:.2f}; "
              f"Ping through the lane against Ping through gRPC on the local socket: p50 "
              f"{mr['meta_ping_lane']['p50_us']:.0f} against "
              f"{mr['meta_ping_local']['p50_us']:.0f} µs."]
    return lines
