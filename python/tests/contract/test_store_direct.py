"""Registered buffers and direct transfers: addresses, sizes, copy directions and replica
policies reach the store as given; the module checks nothing of its own."""
import pytest

U64_MAX = 2**64 - 1
DEFAULT_POLICY = {"replicaNum": 1, "preferredLocalServiceIDs": []}


def _policy(args):
    config = dict(args.pop("config"))
    config.pop("addr")
    return config


# (call, operation, arguments the store receives; the policy checked apart)
ARGUMENTS = [
    ("register", lambda s, z: s.register_buffer(4096, 65536), "RegisterBuffer",
     {"buffer_ptr": 4096, "size": 65536}),
    ("register by keyword", lambda s, z: s.register_buffer(size=0, buffer_ptr=U64_MAX),
     "RegisterBuffer", {"buffer_ptr": U64_MAX, "size": 0}),
    ("unregister", lambda s, z: s.unregister_buffer(1, U64_MAX), "UnRegisterBuffer",
     {"buffer_ptr": 1, "size": U64_MAX}),
    ("get_into default direct", lambda s, z: s.get_into("k", 4096, 10), "GetInto",
     {"key": b"k", "buffer_ptr": 4096, "size": 10, "direct": 2}),
    ("get_into direct 7", lambda s, z: s.get_into("k", 0, 0, 7), "GetInto",
     {"key": b"k", "buffer_ptr": 0, "size": 0, "direct": 7}),
    ("get_into direct -1", lambda s, z: s.get_into("k", 1, 2, direct=-1), "GetInto",
     {"key": b"k", "buffer_ptr": 1, "size": 2, "direct": -1}),
    ("get_into direct int32 max", lambda s, z: s.get_into("k", 1, 2, 2**31 - 1), "GetInto",
     {"key": b"k", "buffer_ptr": 1, "size": 2, "direct": 2**31 - 1}),
    ("batch_get_into default direct", lambda s, z: s.batch_get_into(["a", "b"], [10, 20], [1, 2]),
     "BatchGetInto", {"keys": [b"a", b"b"], "buffer_ptrs": [10, 20], "sizes": [1, 2],
                      "direct": 2}),
    ("batch_get_into empty", lambda s, z: s.batch_get_into([], [], []), "BatchGetInto",
     {"keys": [], "buffer_ptrs": [], "sizes": [], "direct": 2}),
    ("batch_get_into ragged", lambda s, z: s.batch_get_into(("a",), [1, 2, 3], [], 0),
     "BatchGetInto", {"keys": [b"a"], "buffer_ptrs": [1, 2, 3], "sizes": [], "direct": 0}),
    ("put_from default direct", lambda s, z: s.put_from("k", U64_MAX, 5), "PutFrom",
     {"key": b"k", "buffer_ptr": U64_MAX, "size": 5, "direct": 3}),
    ("put_from direct 1", lambda s, z: s.put_from(key="k", buffer_ptr=8, size=9, direct=1),
     "PutFrom", {"key": b"k", "buffer_ptr": 8, "size": 9, "direct": 1}),
    ("batch_put_from ragged", lambda s, z: s.batch_put_from(["a", "b"], [7], [1, 2]),
     "BatchPutFrom", {"keys": [b"a", b"b"], "buffer_ptrs": [7], "sizes": [1, 2], "direct": 3}),
]


@pytest.mark.parametrize("call,op,expected", [a[1:] for a in ARGUMENTS],
                         ids=[a[0] for a in ARGUMENTS])
def test_store_receives_the_arguments_as_given(store, probe, pyzvo, call, op, expected):
    call(store, pyzvo)
    assert [c["op"] for c in probe.store_calls()] == [op]
    args = probe.only_call(op)
    if "config" in args:
        assert _policy(args) == DEFAULT_POLICY
    assert args == expected


@pytest.mark.parametrize("call,op", [
    (lambda s, p: s.put_from("k", 1, 2, replicateConfig=p), "PutFrom"),
    (lambda s, p: s.batch_put_from(["k"], [1], [2], 3, p), "BatchPutFrom"),
])
def test_writes_pass_the_given_policy(store, probe, pyzvo, call, op):
    policy = pyzvo.ReplicateConfig()
    policy.replicaNum = 2
    policy.preferredLocalServiceIDs = [11, 12]
    call(store, policy)
    assert _policy(probe.only_call(op)) == {"replicaNum": 2, "preferredLocalServiceIDs": [11, 12]}


@pytest.mark.parametrize("call,op", [
    (lambda s: s.register_buffer(1, 2), "RegisterBuffer"),
    (lambda s: s.unregister_buffer(1, 2), "UnRegisterBuffer"),
    (lambda s: s.get_into("k", 1, 2), "GetInto"),
    (lambda s: s.put_from("k", 1, 2), "PutFrom"),
])
@pytest.mark.parametrize("status", [0, -2, -14, -2**31, 2**31 - 1])
def test_statuses_come_back_unchanged(store, probe, call, op, status):
    probe.script(op, status=status)
    assert call(store) == status


@pytest.mark.parametrize("call,op", [
    (lambda s: s.batch_get_into(["a", "b"], [1, 2], [3, 4]), "BatchGetInto"),
    (lambda s: s.batch_put_from(["a", "b"], [1, 2], [3, 4]), "BatchPutFrom"),
])
@pytest.mark.parametrize("answer", [[0, -22], [-14], [0, 0, 0]])
def test_batch_results_come_back_as_the_store_gave_them(store, probe, call, op, answer):
    probe.script(op, results=answer)
    assert call(store) == answer
