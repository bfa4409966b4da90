"""Two-phase writes against the real store: allocate, copy, finish, read back."""
import numpy as np


def test_alloc_copy_finish_then_get(store, registered, address):
    source = registered(1024)
    source[:] = np.arange(1024) % 251
    keys, sizes = ["p", "q"], [300, 500]
    gvas = store.batch_alloc(keys, sizes)
    assert len(gvas) == 2 and all(g > 0 for g in gvas)
    assert store.batch_is_exist(keys) == [0, 0]
    assert store.batch_copy(gvas, [address(source), address(source, 300)], sizes) == 0
    assert store.batch_write_finish(keys, [0, 0]) == [0, 0]
    assert store.get("p") == bytes(source[:300])
    assert store.get("q") == bytes(source[300:800])


def test_layered_copies_fill_each_allocation_back_to_back(store, registered, address):
    source = registered(4096)
    source[:] = np.random.default_rng(5).integers(0, 256, 4096, dtype=np.uint8)
    keys = ["one", "two"]
    layers = [[(2000, 10), (0, 20), (100, 30)], [(3000, 64)]]
    gvas = store.batch_alloc(keys, [sum(n for _, n in key) for key in layers])
    ptrs = [[address(source, o) for o, _ in key] for key in layers]
    sizes = [[n for _, n in key] for key in layers]
    assert store.batch_copy_layers(gvas, ptrs, sizes) == 0
    assert store.batch_write_finish(keys, [0, 0]) == [0, 0]
    for key, key_layers in zip(keys, layers):
        assert store.get(key) == b"".join(bytes(source[o:o + n]) for o, n in key_layers)


def test_a_failed_write_is_not_committed(store, registered, address):
    gvas = store.batch_alloc(["ok", "failed"], [8, 8])
    region = registered(16)
    region[:] = 9
    assert store.batch_copy(gvas, [address(region), address(region, 8)], [8, 8]) == 0
    assert store.batch_write_finish(["ok", "failed"], [0, -5]) == [0, 0]
    assert store.batch_is_exist(["ok", "failed"]) == [1, 0]


def test_ragged_lists_are_refused_before_the_store(store):
    gvas = store.batch_alloc(["k"], [8])
    assert store.batch_copy(gvas, [], [8]) == -1
    assert store.batch_copy_layers(gvas, [[1], [2]], [[8], [8]]) == -1
    assert store.batch_write_finish(["k", "other"], [0]) == [-1, -1]
    assert store.is_exist("k") == 0
