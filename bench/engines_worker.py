"""The engine figures, run in the engines venv (CPython 3.11, vLLM, torch) by engines_bench.py.

    python bench/engines_worker.py ROUNDS OUT.json

Two figures:
- load: the connector's load path (zelvo.vllm.transfer.load_blocks, as the connector calls it:
  one batch_get_into_layers straight into a paged cache laid out as vLLM's CPU backend lays it,
  one segment per layer and block) against memcpy of the same bytes into the same places (one
  memmove per segment, from a contiguous source block); the blocks live in a keeper process, as
  in a deployment. The load into zeroed blocks is checked byte for byte first.
- ttft: time to the first token (a one-token request) of a long prompt on engine B, a fresh engine process, with the
  prompt's prefix in the store (engine A saved it), against prompts of the same length it has
  to compute (cold). Each round uses prompts nobody served before, so neither vLLM's own prefix
  cache nor the store helps the cold ones.
"""
import ctypes
import json
import os
import random
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python", "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "python", "tests", "engines"))

from conftest import Engine, Keeper  # noqa: E402
from processes import free_port, serve  # noqa: E402
from tiny_model import make_tiny_llama  # noqa: E402

# Load figure: 8 layers of [blocks, kv heads, block size, 2 x head size] float32.
LAYERS, HEADS, BLOCK, HEAD = 8, 8, 32, 64
NUM_BLOCKS, BATCH = 256, 64          # 64 blocks of 1 MiB per load

# TTFT figure: a model large enough that a cold prefill of the prompt takes well over 200 ms.
MODEL = dict(layers=4, hidden=512, heads=8, kv_heads=8, intermediate=1408)
PREFIX, SUFFIX = 1024, 16


def _summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "values": values}


def _offsets(layout):
    offsets, at = [], 0
    for plane in layout.planes:
        offsets.append(at)
        at += plane.size
    return offsets


def load_figure(url, rounds):
    import torch
    from zelvo import config as zconfig
    from zelvo.handle import EngineStore
    from zelvo.vllm import transfer
    from zelvo.vllm.counters import COUNTERS, LOCK
    from zelvo.vllm.layout import BlockLayout, regions
    import logging

    cache = torch.zeros(LAYERS, NUM_BLOCKS, HEADS, BLOCK, 2 * HEAD, dtype=torch.float32)
    kv = {f"layer.{i}": cache[i] for i in range(LAYERS)}
    layout = BlockLayout(kv, NUM_BLOCKS)
    cfg, _ = zconfig.local_config({"meta_service_url": url})
    store = EngineStore(cfg, False, 5.0, logging.getLogger("bench"), COUNTERS, LOCK, "bench")
    for ptr, size in regions(kv):
        store.register(ptr, size)
    source = torch.randn(BATCH, layout.block_bytes // 4)
    keys = [f"bench/load/{i:016x}" for i in range(BATCH)]
    seg = layout.planes[0].size // 4

    def block(b):
        return torch.cat([cache[layer, b].reshape(-1) for layer in range(LAYERS)])

    for b in range(BATCH):
        for layer in range(LAYERS):
            cache[layer, b].view(-1).copy_(source[b][layer * seg:(layer + 1) * seg])
    ptrs, sizes = layout.segments(list(range(BATCH)))
    put = store.call("batch_put_from_layers", keys, ptrs, sizes)
    if put is None or any(rc != 0 for rc in put):
        raise RuntimeError(f"batch_put_from_layers answered {put}")
    targets = list(range(BATCH, 2 * BATCH))
    block_bytes = layout.block_bytes
    memmove = ctypes.memmove
    src = [source.data_ptr() + i * block_bytes for i in range(BATCH)]
    # memcpy of the same bytes into the same places: each block's segment of each layer from
    # a contiguous source block, one memmove per segment (the store moves the same segments).
    copies = [(plane.base + b * plane.stride, src[i] + offset, plane.size)
              for i, b in enumerate(targets)
              for plane, offset in zip(layout.planes, _offsets(layout))]
    # First the bytes: a load into zeroed blocks gives back exactly what was stored.
    if transfer.load_blocks(store, layout, keys, targets):
        raise RuntimeError("load_blocks failed")
    for i, b in enumerate(targets):
        if not torch.equal(block(b), source[i]):
            raise RuntimeError(f"block {b} holds other bytes than stored")
    ratios, store_gbps, memcpy_gbps = [], [], []
    total = BATCH * block_bytes
    for r in range(rounds + 1):
        t0 = time.perf_counter()
        for d, s, n in copies:
            memmove(d, s, n)
        t_mem = time.perf_counter() - t0
        t0 = time.perf_counter()
        failed = transfer.load_blocks(store, layout, keys, targets)
        t_store = time.perf_counter() - t0
        if failed:
            raise RuntimeError(f"load_blocks failed for {len(failed)} blocks")
        if r == 0:
            continue  # warm-up
        ratios.append(t_mem / t_store)
        store_gbps.append(total / t_store / 1e9)
        memcpy_gbps.append(total / t_mem / 1e9)
    store.close()
    return {"blocks": BATCH, "block_bytes": block_bytes, "segments_per_block": LAYERS,
            "ratio": _summary(ratios), "store_gbps": _summary(store_gbps),
            "memcpy_gbps": _summary(memcpy_gbps)}


def ttft_figure(url, rounds, model_dir):
    rng = random.Random(3)
    prompts = lambda: [rng.randrange(3, 1000) for _ in range(PREFIX + SUFFIX)]
    warm = [prompts() for _ in range(rounds + 1)]
    cold = [prompts() for _ in range(rounds + 1)]
    settings = {"meta_service_url": url, "init_bm": False, "model_tag": "bench-llama"}
    spec = dict(max_model_len=2048)
    a = Engine(model_dir, settings, **spec)
    try:
        for p in warm:
            a.ask(p[:PREFIX] + [7] * SUFFIX, 1)
    finally:
        a.close()
    b = Engine(model_dir, settings, **spec)
    try:
        warm_s, cold_s, hits = [], [], []
        for r in range(rounds + 1):
            w = b.ask(warm[r], 1)
            c = b.ask(cold[r], 1)
            if r == 0:
                continue
            warm_s.append(w["elapsed_s"])
            cold_s.append(c["elapsed_s"])
            hits.append(w["num_cached"])
    finally:
        b.close()
    ratios = [w / c for w, c in zip(warm_s, cold_s)]
    return {"prompt_tokens": PREFIX + SUFFIX, "prefix_tokens": PREFIX, "model": MODEL,
            "warm_ms": _summary([x * 1e3 for x in warm_s]),
            "cold_ms": _summary([x * 1e3 for x in cold_s]),
            "ratio": _summary(ratios), "cached_tokens": hits}


def main():
    rounds, out = int(sys.argv[1]), sys.argv[2]
    port = free_port()
    url = f"tcp://127.0.0.1:{port}"
    meta = serve("--url", url)
    keeper = Keeper(url, dram_size="1GB")
    try:
        results = {"load": load_figure(url, max(rounds, 5))}
        with tempfile.TemporaryDirectory() as tmp:
            model = make_tiny_llama(os.path.join(tmp, "llama"), **MODEL)
            results["ttft"] = ttft_figure(url, min(rounds, 5), model)
    finally:
        keeper.stop()
        meta.stop()
    with open(out, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
