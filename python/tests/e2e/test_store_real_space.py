"""What a Python caller sees of the store's room and memory rules: a put that answers 0 stored
its object, the store's own memory cannot be registered, mismatched batches store nothing, and a
tier the machine cannot hold is refused."""
import errno
import os

import numpy as np
import pytest

MIB = 1 << 20


def _meta(pyzvo, url, high, low):
    config = pyzvo.MetaConfig()
    config.meta_service_url = url
    config.evict_threshold_high = high
    config.evict_threshold_low = low
    assert pyzvo.MetaService.setup(config) == 0


@pytest.mark.parametrize(
    "high, low, leased_before",
    [(90, 80, 3), (10, 5, 0)],
    ids=["beside-three-leased-objects", "watermarks-low"],
)
@pytest.mark.parametrize("writer", ["put", "put_from", "two_phase"])
@pytest.mark.embedded_meta
def test_a_write_that_answers_zero_is_readable(
    pyzvo, store_url, open_store, address, writer, high, low, leased_before
):
    _meta(pyzvo, store_url, high, low)
    store = open_store(dram_size="4MB")
    for i in range(leased_before):
        assert store.put(f"k{i}", bytes([i]) * MIB) == 0
        assert store.batch_add_lease([f"k{i}"], 60000) == [0]
    value = os.urandom(MIB)
    source = bytearray(value)
    view = np.frombuffer(source, dtype=np.uint8)
    assert store.register_buffer(view.ctypes.data, MIB) == 0
    if writer == "put":
        assert store.put("new", value) == 0
    elif writer == "put_from":
        assert store.put_from("new", address(view), MIB) == 0
    else:
        (gva,) = store.batch_alloc(["new"], [MIB])
        assert gva != 0
        assert store.batch_copy([gva], [address(view)], [MIB], 3) == 0
        assert store.batch_write_finish(["new"], [0]) == [0]
    assert store.is_exist("new") == 1
    assert store.get("new") == value


def test_registering_store_memory_or_unmapped_memory_is_refused(store, registered, address):
    assert store.put("k", b"committed" * 100) == 0
    (gva,) = store.get_key_info("k").gva_list()
    assert store.register_buffer(gva, 4096) == -errno.EFAULT  # not a pointer of this process
    assert store.register_buffer(1 << 46, 4096) == -errno.EFAULT
    region = registered(256)
    assert store.get_into("k", address(region), 900) == -errno.EFAULT  # not all registered
    assert store.get("k") == b"committed" * 100


def test_put_batch_with_mismatched_lists_stores_nothing(store):
    assert store.put_batch(["a", "b"], [b"x"]) == -errno.EINVAL
    assert store.batch_is_exist(["a", "b"]) == [0, 0]
    assert store.put_batch(["a", "b"], [b"x", b"y"]) == 0  # the retry is not told -17
    assert store.get_batch(["a", "b"]) == [b"x", b"y"]


def test_a_tier_larger_than_the_machine_is_refused_at_init(pyzvo, store_url):
    config = pyzvo.LocalConfig()
    config.meta_service_url = store_url
    config.dram_size = "64TB"
    handle = pyzvo.DistributedObjectStore()
    assert handle.setup(config) == 0
    assert handle.init(0) == -errno.ENOMEM
    assert handle.batch_alloc(["k"], [1 << 40]) == [0]
