"""put/put_batch describe the caller's buffers to the store; get/get_batch copy the store's
blocks into bytes and free them."""
import array
import threading
import time

import numpy as np
import pytest

EMPTY_WORDS = {"version": 1, "flags": 0, "media": 0, "reserved": 0}

# (value, byte length described)
BUFFERS = [
    ("bytes", b"hello", 5),
    ("empty bytes", b"", 0),
    ("bytearray", bytearray(b"abc"), 3),
    ("memoryview", memoryview(b"abcd"), 4),
    ("contiguous slice", memoryview(b"abcdef")[1:4], 3),
    ("int32 array", array.array("i", [1, 2, 3]), 12),
    ("float64 matrix", np.arange(6, dtype=np.float64).reshape(2, 3), 48),
    ("zero-dim array", np.array(7, dtype=np.int64), 8),
    ("uint16 column slice", np.arange(12, dtype=np.uint16).reshape(4, 3)[1:3], 12),
]


@pytest.mark.parametrize("value,length", [b[1:] for b in BUFFERS], ids=[b[0] for b in BUFFERS])
def test_put_describes_the_whole_buffer(store, probe, value, length):
    assert store.put("k", value) == 0
    args = probe.only_call("Put")
    described = args["buffer"]
    assert {k: described[k] for k in EMPTY_WORDS} == EMPTY_WORDS
    assert described["len"] == length
    if length:
        assert described["head"] == bytes(memoryview(value).cast("B"))[:64]
    assert args["key"] == b"k"


@pytest.mark.parametrize("value,error", [
    (memoryview(b"abcdef")[::2], BufferError),
    (np.arange(12, dtype=np.int32).reshape(3, 4)[:, ::2], ValueError),
    (np.arange(12, dtype=np.int32).reshape(3, 4).T, ValueError),
], ids=["strided memoryview", "strided array", "fortran-ordered array"])
def test_put_refuses_non_contiguous_buffers_with_their_own_error(store, probe, value, error):
    with pytest.raises(error):
        store.put("k", value)
    with pytest.raises(error):
        store.put_batch(["a", "b"], [b"fine", value])
    assert probe.store_calls() == []


def test_views_are_released_on_every_path(store, probe):
    data = bytearray(b"0123456789")
    store.put("k", data)
    store.put_batch(["a", "b"], [data, data])
    # A view that stayed held would make the resize fail with BufferError.
    data.extend(b"x")
    probe.throw("Put", "runtime_error", "boom")
    with pytest.raises(RuntimeError):
        store.put("k", data)
    data.extend(b"y")
    with pytest.raises(BufferError):
        store.put_batch(["a", "b"], [data, memoryview(b"abcdef")[::2]])
    data.extend(b"z")
    assert bytes(data) == b"0123456789xyz"


def test_put_policy_default_is_one_shared_record(store, probe, pyzvo):
    store.put("a", b"1")
    store.put_batch(["b"], [b"2"])
    store.put("c", b"3", replicateConfig=pyzvo.ReplicateConfig())
    policies = [c["args"]["config"] for c in probe.store_calls()]
    for p in policies:
        assert (p["replicaNum"], p["preferredLocalServiceIDs"]) == (1, [])
    assert policies[0]["addr"] == policies[1]["addr"] != policies[2]["addr"]


def test_put_passes_the_given_policy(store, probe, pyzvo):
    policy = pyzvo.ReplicateConfig()
    policy.replicaNum = 3
    policy.preferredLocalServiceIDs = [4, -5, 4]
    store.put(b"\x00key", memoryview(b"v"), policy)
    args = probe.only_call("Put")
    assert args["key"] == b"\x00key"
    assert args["config"]["replicaNum"] == 3
    assert args["config"]["preferredLocalServiceIDs"] == [4, -5, 4]


@pytest.mark.parametrize("keys,values,status", [
    (["a", "b"], [b"only"], 0),
    ([], [], -22),
    (("x", b"y", bytearray(b"z")), [b"1", bytearray(b"22"), np.zeros(3, np.uint8)], -12),
])
def test_put_batch_hands_both_lists_over_unchanged(store, probe, keys, values, status):
    probe.script("PutBatch", status=status)
    assert store.put_batch(keys, values) == status
    args = probe.only_call("PutBatch")
    assert args["keys"] == [k.encode() if isinstance(k, str) else bytes(k) for k in keys]
    assert [b["len"] for b in args["buffers"]] == [memoryview(v).nbytes for v in values]
    assert all(b["version"] == 1 and b["flags"] == b["media"] == b["reserved"] == 0
               for b in args["buffers"])


@pytest.mark.parametrize("block,expected,handed", [
    (None, b"", 0),
    ((None, 99), b"", 0),
    (b"abc", b"abc", 1),
    (b"", b"", 1),
    (bytes(range(256)) * 8, bytes(range(256)) * 8, 1),
])
def test_get_copies_the_block_and_frees_it(store, probe, block, expected, handed):
    probe.script("Get", blocks=[block])
    result = store.get("k")
    assert type(result) is bytes and result == expected
    assert probe.blocks() == (handed, handed)
    assert probe.only_call("Get") == {"key": b"k"}


def test_get_fails_cleanly_when_the_bytes_cannot_be_made(store, probe):
    # The descriptor claims far more than any bytes object can hold; nothing may be read.
    probe.script("Get", blocks=[(b"abc", 2**62)])
    with pytest.raises(RuntimeError, match="^Could not allocate bytes object!$"):
        store.get("k")
    assert probe.blocks() == (1, 1)
    probe.reset()
    probe.script("Get", blocks=[(b"abc", 2**64 - 1)])
    with pytest.raises(RuntimeError, match="^Could not allocate bytes object!$"):
        store.get("k")
    assert probe.blocks() == (1, 1)


@pytest.mark.parametrize("keys,blocks,expected", [
    (["a", "b", "c"], [b"x", None, b"yy"], [b"x", b"", b"yy"]),
    (["a", "b", "c"], [b"x"], [b"x", b"", b""]),
    (["a"], [b"first", b"surplus", b"more"], [b"first"]),
    (["a", "b"], [None, (None, 5)], [b"", b""]),
    ([], [], []),
])
def test_get_batch_reads_one_descriptor_per_key(store, probe, keys, blocks, expected):
    probe.script("GetBatch", blocks=blocks, empty=not blocks)
    assert store.get_batch(keys) == expected
    handed = sum(1 for b in blocks if b is not None and not isinstance(b, tuple))
    assert probe.blocks() == (handed, handed)
    assert probe.only_call("GetBatch") == {"keys": [k.encode() for k in keys]}


def test_get_batch_frees_every_block_when_a_copy_fails(store, probe):
    probe.script("GetBatch", blocks=[b"ok", (b"bad", 2**62), b"after", b"surplus"])
    with pytest.raises(RuntimeError, match="^Could not allocate bytes object!$"):
        store.get_batch(["a", "b", "c"])
    assert probe.blocks() == (4, 4)


def test_get_batch_accepts_other_iterables_of_keys(store, probe):
    store.get_batch(k for k in ("g1", "g2"))
    store.get_batch({"only": 1}.keys())
    store.get_batch(frozenset(["f"]))
    assert [c["args"]["keys"] for c in probe.store_calls()] == [[b"g1", b"g2"], [b"only"], [b"f"]]


def _in_new_thread(work):
    """Runs work() on a thread of its own (whose kept block starts empty) and joins it."""
    outcome = {}
    thread = threading.Thread(target=lambda: outcome.setdefault("value", work()))
    thread.start()
    thread.join()
    return outcome["value"]


def _eventually(check, within=10.0):
    deadline = time.monotonic() + within
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


LARGE = 64 * 1024  # from this size on, get keeps a thread's latest block back from the allocator


@pytest.mark.parametrize("size,kept", [
    (LARGE - 1, False),
    (LARGE, True),
    (1 << 20, True),
    ((32 << 20) + 1, False),  # beyond what the allocator keeps on its heap
])
def test_get_keeps_one_large_block_per_thread_until_the_next(store, probe, size, kept):
    data = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    probe.script("Get", blocks=[data])

    def two_gets():
        first = store.get("k")
        after_first = probe.blocks()
        second = store.get("k")
        return first == second == data, after_first, probe.blocks()

    same, after_first, after_second = _in_new_thread(two_gets)
    assert same
    if kept:
        # One block stays with the thread; the next large get frees one of the two.
        assert (after_first, after_second) == ((1, 0), (2, 1))
    else:
        assert (after_first, after_second) == ((1, 1), (2, 2))
    # The thread has ended: whatever it kept is freed, by the thread's last steps, which may
    # come just after join() returned.
    assert _eventually(lambda: probe.blocks() == (2, 2))


def test_get_batch_frees_large_blocks_at_once(store, probe):
    probe.script("GetBatch", blocks=[b"a" * LARGE, b"b" * (1 << 20)])
    values = _in_new_thread(lambda: (store.get_batch(["a", "b"]), probe.blocks()))
    assert values == ([b"a" * LARGE, b"b" * (1 << 20)], (2, 2))
