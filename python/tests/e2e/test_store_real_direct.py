"""Registered buffers and direct transfers with real caller memory."""
import errno

import numpy as np


def test_put_from_and_get_into_a_registered_buffer(store, registered, address):
    source, target = registered(4096), registered(4096)
    source[:100] = np.arange(100, dtype=np.uint8)
    assert store.put_from("k", address(source), 100) == 0
    assert store.get("k") == bytes(range(100))
    assert store.get_into("k", address(target, 8), 100) == 0
    assert bytes(target[8:108]) == bytes(range(100))
    assert not target[:8].any() and not target[108:].any()


def test_batch_forms(store, registered, address):
    region = registered(1 << 16)
    region[:] = np.random.default_rng(1).integers(0, 256, region.size, dtype=np.uint8)
    keys = ["x", "y", "z"]
    offsets, sizes = [0, 1000, 5000], [1000, 4000, 3]
    assert store.batch_put_from(keys, [address(region, o) for o in offsets], sizes) == [0, 0, 0]
    out = registered(1 << 16)
    assert store.batch_get_into(keys, [address(out, o) for o in offsets], sizes) == [0, 0, 0]
    for o, n in zip(offsets, sizes):
        assert bytes(out[o:o + n]) == bytes(region[o:o + n])


def test_one_mib_round_trip(store, registered, address):
    mib = 1 << 20
    source, target = registered(mib), registered(mib)
    source[:] = np.random.default_rng(2).integers(0, 256, mib, dtype=np.uint8)
    assert store.put_from("big", address(source), mib) == 0
    assert store.get_into("big", address(target), mib) == 0
    assert np.array_equal(source, target)


def test_store_answers_for_bad_requests(store, registered, address):
    region = registered(256)
    store.put("k", b"0123456789")
    unregistered = np.zeros(256, np.uint8)
    assert store.get_into("k", address(unregistered), 256) == -errno.EFAULT
    assert store.get_into("k", address(region), 4) == -errno.EINVAL
    assert store.get_into("k", address(region), 256, direct=3) == -errno.EINVAL
    assert store.get_into("absent", address(region), 256) == -errno.ENOENT
    assert not region.any()


def test_unregister_withdraws_the_region(store, address):
    region = np.zeros(128, np.uint8)
    assert store.register_buffer(address(region), 128) == 0
    assert store.unregister_buffer(address(region), 128) == 0
    assert store.unregister_buffer(address(region), 128) == -errno.ENOENT
    store.put("k", b"v")
    assert store.get_into("k", address(region), 128) == -errno.EFAULT
