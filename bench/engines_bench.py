"""The engine figures for `make bench`: vLLM with the connector, measured in the engines venv.

The figures need vLLM, which runs on CPython 3.11 in its own venv (scripts/engines-venv.sh makes
it or brings it up to date), so this module runs engines_worker.py there and reads its JSON.
"""
from __future__ import annotations

import json
import os
import subprocess
import tempfile

from common import BenchFailure

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VENV = os.path.join(ROOT, ".venv-engines")


def run(rounds: int, step) -> dict:
    step("engines venv (scripts/engines-venv.sh)")
    made = subprocess.run([os.path.join(ROOT, "scripts", "engines-venv.sh"), VENV],
                          stdout=subprocess.DEVNULL)
    if made.returncode != 0:
        raise BenchFailure("scripts/engines-venv.sh failed")
    step("vLLM connector: load path against memcpy, time to first token warm and cold")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "engines.json")
        done = subprocess.run([os.path.join(VENV, "bin", "python"),
                               os.path.join(HERE, "engines_worker.py"), str(rounds), out],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise BenchFailure(f"engines_worker.py failed: {done.stderr[-3000:]}")
        with open(out) as f:
            return json.load(f)


def goals(figures) -> list:
    """(goal, target, measured text, met) rows, as report.goals gives them."""
    if not figures or "error" in figures:
        return []
    rows = []
    load = figures["load"]
    r = load["ratio"]
    rows.append((f"connector load path ({load['blocks']} blocks of "
                 f"{load['block_bytes'] >> 10} KiB, {load['segments_per_block']} segments each) "
                 "/ memcpy", "≥ 0.80",
                 f"{r['median']:.2f} ({r['min']:.2f}–{r['max']:.2f}): "
                 f"{load['store_gbps']['median']:.2f} against "
                 f"{load['memcpy_gbps']['median']:.2f} GB/s", r["median"] >= 0.80))
    ttft = figures["ttft"]
    r = ttft["ratio"]
    rows.append((f"TTFT of a {ttft['prompt_tokens']}-token prompt, prefix of "
                 f"{ttft['prefix_tokens']} in the store / cold", "≤ 0.25",
                 f"{r['median']:.2f} ({r['min']:.2f}–{r['max']:.2f}): "
                 f"{ttft['warm_ms']['median']:.0f} against {ttft['cold_ms']['median']:.0f} ms",
                 r["median"] <= 0.25))
    return rows


def section(figures) -> list:
    """Report lines of the engine figures."""
    lines = ["", "## Engines: the vLLM connector", ""]
    if not figures or "error" in figures:
        return lines + [f"Not measured: {(figures or {}).get('error', 'no figures')}", ""]
    lines += ["Engine figures come from real vLLM (CPU build) processes and a keeper process "
              "holding the blocks; see bench/engines_worker.py.", "",
              "| goal | target | measured | met |", "|---|---|---|---|"]
    for goal, target, measured, met in goals(figures):
        lines.append(f"| {goal} | {target} | {measured} | {'yes' if met else '**no**'} |")
    return lines + [""]
