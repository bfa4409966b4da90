"""The connector's load path and cache layouts, on an in-process store (no engine): blocks go
straight into the paged cache, a block the store lacks is reported and its memory left for
recomputation, and layouts whose blocks are not contiguous are refused."""
import itertools
import logging
import os

import pytest
import torch

import _pyzvo
from zelvo.config import local_config
from zelvo.handle import EngineStore
from zelvo.vllm.counters import COUNTERS, LOCK
from zelvo.vllm.layout import BlockLayout, regions
from zelvo.vllm.transfer import load_blocks

_names = itertools.count()
LAYERS, BLOCKS = 3, 8


def _store(**settings):
    config, _ = local_config(dict({"meta_service_url": f"local://load-{os.getpid()}-"
                                                       f"{next(_names)}"}, **settings))
    return EngineStore(config, True, 1.0, logging.getLogger("test"), COUNTERS, LOCK, "test")


def _cpu_layout():
    """vLLM's CPU backend: one tensor for all layers, [blocks, heads, block size, 2 x head]."""
    cache = torch.zeros(LAYERS, BLOCKS, 2, 32, 2 * 64)
    return cache, {f"l{i}": cache[i] for i in range(LAYERS)}


def _kv_planes():
    """Separate key and value planes per layer: [2, blocks, block size, heads, head]."""
    tensors = [torch.zeros(2, BLOCKS, 16, 2, 64) for _ in range(LAYERS)]
    return tensors, {f"l{i}": t for i, t in enumerate(tensors)}


def _block(kv, b):
    parts = []
    for t in kv.values():
        parts += [t[b]] if t.shape[0] == BLOCKS else [t[0, b], t[1, b]]
    return torch.cat([p.reshape(-1) for p in parts])


@pytest.mark.parametrize("make, planes", [(_cpu_layout, LAYERS), (_kv_planes, 2 * LAYERS)])
def test_blocks_load_into_place_and_missing_ones_are_reported(make, planes):
    _, kv = make()
    layout = BlockLayout(kv, BLOCKS)
    assert len(layout.planes) == planes
    store = _store()
    for ptr, size in regions(kv):
        store.register(ptr, size)
    # Blocks 0..2 hold distinct values; saved as the connector saves them.
    for b in range(3):
        for i, t in enumerate(kv.values()):
            (t[b] if t.shape[0] == BLOCKS else t[:, b]).fill_(b * 10 + i + 1)
    keys = [f"k/{b:016x}" for b in range(3)]
    ptrs, sizes = layout.segments([0, 1, 2])
    assert store.call("batch_put_from_layers", keys, ptrs, sizes) == [0, 0, 0]
    expected = [_block(kv, b).clone() for b in range(3)]
    assert store.call("remove", keys[1]) == 0
    failed = load_blocks(store, layout, keys, [5, 6, 7])
    assert failed == [6]
    assert torch.equal(_block(kv, 5), expected[0])
    assert torch.equal(_block(kv, 7), expected[2])
    assert not _block(kv, 6).any()          # untouched: vLLM computes it again
    store.close()


def test_store_unusable_fails_every_block_at_once():
    _, kv = _cpu_layout()
    store = _store()
    store.close()
    assert load_blocks(store, BlockLayout(kv, BLOCKS), ["a", "b"], [1, 2]) == [1, 2]
    assert load_blocks(store, None, ["a"], [3]) == [3]


@pytest.mark.parametrize("tensor, reason", [
    (torch.zeros(4, BLOCKS, 32, 64), "no block dimension"),              # blocks not first
    (torch.zeros(BLOCKS, 32, 2, 64).transpose(0, 1), "no block dimension"),
    (torch.zeros(BLOCKS, 32, 2, 64)[:, :, :, :32], "not contiguous"),    # gaps in a block
    (torch.zeros(2, BLOCKS, 64).transpose(1, 2).contiguous().transpose(1, 2), "not contiguous"),
])
def test_layouts_without_contiguous_blocks_are_refused(tensor, reason):
    with pytest.raises(ValueError, match=reason):
        BlockLayout({"l0": tensor}, BLOCKS)


def test_settings_the_store_refuses_are_an_error_at_start():
    with pytest.raises(ValueError, match="refused these settings"):
        _store(dram_size="lots")
