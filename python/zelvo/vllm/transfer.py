"""The connector's load path, apart from vLLM so that benchmarks and tests can drive it alone."""

from __future__ import annotations

import time
from typing import List, Optional

from zelvo.handle import EngineStore
from zelvo.vllm.counters import count
from zelvo.vllm.layout import BlockLayout


def load_blocks(store: EngineStore, layout: Optional[BlockLayout], keys: List[str],
                block_ids: List[int]) -> List[int]:
    """The blocks `keys` straight into the paged cache's blocks `block_ids`, every layer, in one
    layered batch call. Answers the block ids not loaded (absent, or the store unusable): their
    memory may hold anything and must be computed again."""
    if layout is None:
        count("load_failed_blocks", len(block_ids))
        return list(block_ids)
    ptrs, sizes = layout.segments(block_ids)
    start = time.perf_counter_ns()
    result = store.call("batch_get_into_layers", keys, ptrs, sizes)
    elapsed = time.perf_counter_ns() - start
    if result is None:
        result = [-1] * len(keys)
    failed = [b for b, rc in zip(block_ids, result) if rc != 0]
    loaded = len(keys) - len(failed)
    count("loaded_blocks", loaded)
    count("loaded_bytes", loaded * layout.block_bytes)
    count("load_ns", elapsed)
    if failed:
        count("load_failed_blocks", len(failed))
    return failed
