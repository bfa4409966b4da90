"""Byte-level put and get round-trip real data through the store."""
import array
import errno
import subprocess
import sys

import numpy as np
import pytest

VALUES = [
    ("bytes", b"hello world"),
    ("bytearray", bytearray(b"\x00\x01\x02\xff")),
    ("memoryview", memoryview(b"abcdefgh")[2:6]),
    ("int32 array module", array.array("i", range(100))),
    ("float32 matrix", np.arange(256, dtype=np.float32).reshape(16, 16)),
    ("one MiB", np.random.default_rng(7).integers(0, 256, 1 << 20, dtype=np.uint8)),
    ("NUL bytes", b"\0" * 17),
    # Large values whose ends do not fall on page boundaries.
    ("odd size past 64 KiB", np.random.default_rng(8).integers(0, 256, 200_003, dtype=np.uint8)),
]


@pytest.mark.parametrize("value", [v[1] for v in VALUES], ids=[v[0] for v in VALUES])
def test_put_then_get_returns_the_same_bytes(store, value):
    assert store.put("k", value) == 0
    got = store.get("k")
    assert type(got) is bytes
    assert got == memoryview(value).tobytes()


def test_numpy_array_comes_back_as_its_bytes(store):
    matrix = np.arange(12, dtype=np.int64).reshape(3, 4)
    store.put("m", matrix)
    again = np.frombuffer(store.get("m"), dtype=np.int64).reshape(3, 4)
    assert np.array_equal(again, matrix)


def test_objects_are_immutable(store):
    assert store.put("k", b"first") == 0
    assert store.put("k", b"second") == -errno.EEXIST
    assert store.get("k") == b"first"


def test_batch_round_trip_with_a_missing_key(store):
    keys = ["a", "b", "c"]
    values = [b"1", bytearray(b"22"), np.full(3, 7, np.uint8)]
    assert store.put_batch(keys, values) == 0
    assert store.get_batch(["c", "missing", "a", "b"]) == [b"\x07\x07\x07", b"", b"1", b"22"]


def test_batch_of_large_values_round_trips(store):
    rng = np.random.default_rng(9)
    values = [rng.integers(0, 256, size, dtype=np.uint8).tobytes()
              for size in (65_536, 65_537, 3 << 20)]
    keys = [f"large{i}" for i in range(len(values))]
    assert store.put_batch(keys, values) == 0
    assert store.get_batch(keys) == values


def test_put_batch_reports_the_first_failure_and_stores_the_rest(store):
    store.put("taken", b"old")
    assert store.put_batch(["new1", "taken", "new2"], [b"x", b"y", b"z"]) == -errno.EEXIST
    assert store.get_batch(["new1", "taken", "new2"]) == [b"x", b"old", b"z"]


def test_keys_as_str_bytes_and_bytearray_name_the_same_object(store):
    store.put("clé", b"v")
    assert store.get("clé".encode()) == b"v"
    assert store.get(bytearray("clé".encode())) == b"v"


def test_replicas_land_on_distinct_services(open_store, pyzvo):
    first, second = open_store(), open_store()
    policy = pyzvo.ReplicateConfig()
    policy.replicaNum = 2
    assert first.put("twice", b"data", policy) == 0
    info = first.get_key_info("twice")
    assert sorted(info.loc_list()) == sorted(
        [first.get_local_service_id(), second.get_local_service_id()])
    assert second.get("twice") == b"data"


def test_more_replicas_than_services_is_an_error(store, pyzvo):
    policy = pyzvo.ReplicateConfig()
    policy.replicaNum = 2
    assert store.put("k", b"v", policy) < 0
    assert store.is_exist("k") == 0



# Runs in a fresh interpreter: the heap of a long test session has other blocks lying about
# that can hide what a plain program sees.
FAULTS_SCRIPT = """
import resource, sys
import _pyzvo
config = _pyzvo.LocalConfig()
config.meta_service_url = "local://faults"
store = _pyzvo.DistributedObjectStore()
assert store.setup(config) == 0 and store.init(0) == 0
size, calls = 1 << 20, 64
value = bytes([7]) * size  # the caller keeps what it stored: one live block below the gets
for i in range(4):
    assert store.put(f"big{i}", value) == 0
for i in range(8):  # the allocator settles on its thresholds
    store.get(f"big{i % 4}")
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for i in range(calls):
    store.get(f"big{i % 4}")
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls)
"""


def test_dropped_large_values_do_not_fault_their_memory_in_again():
    # A 1 MiB value read and dropped at once, over and over, reuses the same memory: its pages
    # are not handed back to the kernel and faulted in again on every call (that costs about
    # 256 faults per MiB, twice per call: the store's block and the bytes object).
    run = subprocess.run([sys.executable, "-c", FAULTS_SCRIPT], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert float(run.stdout) < 32
