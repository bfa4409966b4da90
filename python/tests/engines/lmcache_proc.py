"""LMCache's own remote-storage path over the store, in a process of its own.

    python lmcache_proc.py URL put|get N SEED [ASK]

Makes LMCache's configuration with `remote_url = URL` and the zelvo plug-in, its local CPU
backend, and the remote connector through LMCache's factory (CreateConnector, which picks the
adapter by the URL's scheme). `put` writes N chunks (the last one partial) filled from SEED;
`get` asks whether ASK chunks (default N; more names chunks never written) exist, one by one
and batched, and reads them back. Prints one JSON line:
{"exists": [...], "contains": n, "match": [bool per chunk], "tokens": [per chunk],
"counters": {...}} (get) or {"written": N, "counters": {...}} (put).
"""
import asyncio
import json
import sys

import torch

CHUNK = 16
LAYERS, KV_HEADS, HEAD = 2, 2, 64


def _objects(seed, n):
    g = torch.Generator().manual_seed(seed)
    # [kv, layers, tokens, hidden] per chunk; the last chunk holds half the tokens.
    sizes = [CHUNK] * (n - 1) + [CHUNK // 2]
    return [torch.randn(2, LAYERS, t, KV_HEADS * HEAD, generator=g) for t in sizes]


def main():
    url, mode, n, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    ask = int(sys.argv[5]) if len(sys.argv) > 5 else n  # get: chunks asked for (more than put)
    from lmcache.inprocess.v1.config import LMCacheEngineConfig
    from lmcache.inprocess.v1.metadata import LMCacheMetadata
    from lmcache.inprocess.v1.storage_backend.connector import CreateConnector
    from lmcache.inprocess.v1.storage_backend.local_cpu_backend import LocalCPUBackend
    from lmcache.utils import CacheEngineKey

    config = LMCacheEngineConfig.from_defaults(
        chunk_size=CHUNK, local_cpu=False, max_local_cpu_size=0.05, remote_url=url,
        remote_storage_plugins=["zelvo"],
        extra_config={"remote_storage_plugin.zelvo.module_path": "zelvo.lmcache",
                      "remote_storage_plugin.zelvo.class_name": "ZelvoConnectorAdapter",
                      "zelvo.init_bm": False, "zelvo.client_timeout_seconds": 3})
    metadata = LMCacheMetadata(model_name="tiny", world_size=1, local_world_size=1, worker_id=0,
                               local_worker_id=0, kv_dtype=torch.float32,
                               kv_shape=(LAYERS, 2, CHUNK, KV_HEADS, HEAD), chunk_size=CHUNK)
    backend = LocalCPUBackend(config, metadata)
    loop = asyncio.new_event_loop()
    connector = CreateConnector(url, loop, backend, config, metadata)
    tensors = _objects(seed, n)
    keys = [CacheEngineKey(model_name="tiny", world_size=1, worker_id=0,
                           chunk_hash=1000 + seed * 100 + i, dtype=torch.float32)
            for i in range(max(n, ask))]
    from zelvo.lmcache.connector import counters

    if mode == "put":
        keys = keys[:n]
        objs = []
        for t in tensors:
            obj = backend.allocate([torch.Size(t.shape)], [torch.float32])
            obj.tensor.copy_(t)
            objs.append(obj)
        loop.run_until_complete(connector.batched_put(keys[:-1], objs[:-1]))
        loop.run_until_complete(connector.put(keys[-1], objs[-1]))
        print(json.dumps({"written": n, "counters": dict(counters)}), flush=True)
    else:
        exists = [loop.run_until_complete(connector.exists(k)) for k in keys]
        contains = loop.run_until_complete(connector.batched_async_contains("l", keys))
        got = loop.run_until_complete(connector.batched_get(keys))
        match, tokens = [], []
        for t, obj in zip(tensors + [None] * (ask - n), got):
            if obj is None:
                match.append(False)
                tokens.append(0)
                continue
            tokens.append(int(obj.tensor.shape[2]))
            match.append(t is not None and bool(torch.equal(obj.tensor, t)))
        print(json.dumps({"exists": exists, "contains": contains, "match": match,
                          "tokens": tokens, "counters": dict(counters)}), flush=True)
    loop.run_until_complete(connector.close())


if __name__ == "__main__":
    main()
