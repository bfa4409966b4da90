"""Two-phase writes: allocation answers, the module's own length checks (answered with -1 and
no store call), and the flattening of layered copies into one BatchCopy."""
import pytest

U64_MAX = 2**64 - 1


@pytest.mark.parametrize("call,expected", [
    (lambda s: s.batch_alloc(["a", "b"], [10, 20]),
     {"keys": [b"a", b"b"], "sizes": [10, 20], "media": 1, "lease_ttl_ms": 0}),
    (lambda s: s.batch_alloc(keys=("a",), sizes=[U64_MAX], media=0, leaseTtlMs=U64_MAX),
     {"keys": [b"a"], "sizes": [U64_MAX], "media": 0, "lease_ttl_ms": U64_MAX}),
    (lambda s: s.batch_alloc([], [5], 65535),
     {"keys": [], "sizes": [5], "media": 65535, "lease_ttl_ms": 0}),
])
def test_batch_alloc_arguments(store, probe, call, expected):
    call(store)
    assert probe.only_call("BatchAlloc") == expected


@pytest.mark.parametrize("addresses", [[4096, 0, U64_MAX], [], [2**63]])
def test_batch_alloc_returns_the_store_addresses(store, probe, addresses):
    probe.script("BatchAlloc", addresses=addresses, empty=not addresses)
    assert store.batch_alloc(["a", "b", "c"], [1, 2, 3]) == addresses


@pytest.mark.parametrize("gva,buf,sizes", [
    ([1, 2], [3, 4], [5]),
    ([1, 2], [3], [5, 6]),
    ([], [1], []),
    ([1], [], [1]),
])
def test_batch_copy_refuses_ragged_lists(store, probe, gva, buf, sizes):
    assert store.batch_copy(gva, buf, sizes) == -1
    assert probe.store_calls() == []


@pytest.mark.parametrize("args,kwargs,expected", [
    (([], [], []), {}, {"gva_ptrs": [], "buffer_ptrs": [], "sizes": [], "direct": 1}),
    (([10, 20], [30, 40], [5, 6]), {},
     {"gva_ptrs": [10, 20], "buffer_ptrs": [30, 40], "sizes": [5, 6], "direct": 1}),
    (([U64_MAX], [0], [1]), {"direct": 0},
     {"gva_ptrs": [U64_MAX], "buffer_ptrs": [0], "sizes": [1], "direct": 0}),
])
def test_batch_copy_passes_parallel_lists(store, probe, args, kwargs, expected):
    probe.script("BatchCopy", status=-14)
    assert store.batch_copy(*args, **kwargs) == -14
    assert probe.only_call("BatchCopy") == expected


G, H = 1 << 40, 1 << 41

LAYERED = [
    ("one key, three layers", [G], [[101, 102, 103]], [[10, 20, 30]],
     [G, G + 10, G + 30], [101, 102, 103], [10, 20, 30]),
    ("second key starts at its own address", [G, H], [[1, 2], [3]], [[5, 6], [7]],
     [G, G + 5, H], [1, 2, 3], [5, 6, 7]),
    ("empty layer list contributes nothing", [G, H], [[], [9]], [[777, 888], [4]],
     [H], [9], [4]),
    ("surplus sizes are not used", [G], [[1]], [[3, 4, 5]],
     [G], [1], [3]),
    ("addresses wrap around", [U64_MAX - 1], [[1, 2]], [[4, 1]],
     [U64_MAX - 1, 2], [1, 2], [4, 1]),
    ("no keys", [], [], [], [], [], []),
]


@pytest.mark.parametrize("gva,buf,sizes,flat_gva,flat_buf,flat_sizes",
                         [c[1:] for c in LAYERED], ids=[c[0] for c in LAYERED])
def test_batch_copy_layers_flattens_into_one_copy(store, probe, gva, buf, sizes, flat_gva,
                                                  flat_buf, flat_sizes):
    probe.script("BatchCopy", status=3)
    assert store.batch_copy_layers(gva, buf, sizes) == 3
    assert probe.only_call("BatchCopy") == {
        "gva_ptrs": flat_gva, "buffer_ptrs": flat_buf, "sizes": flat_sizes, "direct": 1}


@pytest.mark.parametrize("gva,buf,sizes", [
    ([G, H], [[1]], [[1], [1]]),
    ([G], [[1], [2]], [[1], [1]]),
    ([G], [[1]], []),
    ([G], [[1, 2, 3]], [[1, 2]]),
    ([G, H], [[1], [2, 3]], [[1], []]),
], ids=["fewer address lists", "more address lists", "no size lists",
        "fewer sizes than layers", "second key short of sizes"])
def test_batch_copy_layers_refuses_lists_that_do_not_fit(store, probe, gva, buf, sizes):
    assert store.batch_copy_layers(gva, buf, sizes, direct=0) == -1
    assert probe.store_calls() == []


@pytest.mark.parametrize("keys,res,expected", [
    (["a", "b"], [0], [-1, -1]),
    ([], [0], []),
    (["a"], [], [-1]),
])
def test_batch_write_finish_refuses_ragged_lists(store, probe, keys, res, expected):
    assert store.batch_write_finish(keys, res) == expected
    assert probe.store_calls() == []


def test_batch_write_finish_returns_the_store_results(store, probe):
    probe.script("BatchWriteFinish", results=[0, -17])
    assert store.batch_write_finish(("a", b"b"), [0, -2**31]) == [0, -17]
    assert probe.only_call("BatchWriteFinish") == {"keys": [b"a", b"b"], "res": [0, -2**31]}
