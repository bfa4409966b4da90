"""Layered objects: written from segments, read back whole and into other segments."""
import numpy as np


def _fill(region, seed):
    region[:] = np.random.default_rng(seed).integers(0, 256, region.size, dtype=np.uint8)


def test_put_from_layers_then_get_and_get_into_layers(store, registered, address):
    source = registered(4096)
    _fill(source, 3)
    offsets, sizes = [3000, 0, 1200], [100, 700, 50]
    assert store.put_from_layers("layered", [address(source, o) for o in offsets], sizes) == 0
    whole = b"".join(bytes(source[o:o + n]) for o, n in zip(offsets, sizes))
    assert store.get("layered") == whole

    target = registered(4096)
    back = [2000, 10, 900]
    assert store.get_into_layers("layered", [address(target, o) for o in back], sizes) == 0
    assert b"".join(bytes(target[o:o + n]) for o, n in zip(back, sizes)) == whole


def test_batch_layered_round_trip(store, registered, address):
    source, target = registered(8192), registered(8192)
    _fill(source, 4)
    layers = {"a": ([0, 100], [100, 28]), "b": ([4000], [1000]), "c": ([6000, 5000, 7000],
                                                                     [1, 2, 3])}
    keys = list(layers)
    ptrs = [[address(source, o) for o in layers[k][0]] for k in keys]
    sizes = [layers[k][1] for k in keys]
    assert store.batch_put_from_layers(keys, ptrs, sizes) == [0, 0, 0]
    for k in keys:
        offsets, lengths = layers[k]
        assert store.get(k) == b"".join(bytes(source[o:o + n]) for o, n in zip(offsets, lengths))
    back = [[address(target, o) for o in layers[k][0]] for k in keys]
    assert store.batch_get_into_layers(keys, back, sizes) == [0, 0, 0]
    copied = np.zeros(target.size, dtype=bool)
    for k in keys:
        for o, n in zip(*layers[k]):
            copied[o:o + n] = True
    assert np.array_equal(source[copied], target[copied])
    assert not target[~copied].any()


def test_layer_sizes_must_match_the_object(store, registered, address):
    source = registered(64)
    store.put("k", b"x" * 10)
    assert store.get_into_layers("k", [address(source), address(source, 32)], [4, 4]) < 0
