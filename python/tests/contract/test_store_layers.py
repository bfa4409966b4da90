"""Layered transfers: nested address lists reach the store in their shape, and each call is
measured by its tracing point in the documented order."""
import threading

import pytest

DEFAULT_POLICY = {"replicaNum": 1, "preferredLocalServiceIDs": []}

ARGUMENTS = [
    ("get_into_layers empty", lambda s: s.get_into_layers("k", [], []), "GetIntoLayers",
     {"key": b"k", "buffer_ptrs": [], "sizes": [], "direct": 2}),
    ("get_into_layers direct 0", lambda s: s.get_into_layers("k", [1, 2], [3, 4], 0),
     "GetIntoLayers", {"key": b"k", "buffer_ptrs": [1, 2], "sizes": [3, 4], "direct": 0}),
    ("put_from_layers ragged", lambda s: s.put_from_layers("k", [1, 2, 3], [8, 9]),
     "PutFromLayers", {"key": b"k", "buffer_ptrs": [1, 2, 3], "sizes": [8, 9], "direct": 3}),
    ("batch_get_into_layers with an empty key",
     lambda s: s.batch_get_into_layers(["a", "b"], [[10, 20], []], [[1, 2], []]),
     "BatchGetIntoLayers", {"keys": [b"a", b"b"], "buffer_ptrs": [[10, 20], []],
                            "sizes": [[1, 2], []], "direct": 2}),
    ("batch_get_into_layers tuples", lambda s: s.batch_get_into_layers(
        ("a",), ((2**64 - 1, 0),), ((5, 6),), direct=-3),
     "BatchGetIntoLayers", {"keys": [b"a"], "buffer_ptrs": [[2**64 - 1, 0]],
                            "sizes": [[5, 6]], "direct": -3}),
    ("batch_put_from_layers fewer lists than keys",
     lambda s: s.batch_put_from_layers(["a", "b"], [[7]], [[1], [2, 3]]),
     "BatchPutFromLayers", {"keys": [b"a", b"b"], "buffer_ptrs": [[7]],
                            "sizes": [[1], [2, 3]], "direct": 3}),
]


@pytest.mark.parametrize("call,op,expected", [a[1:] for a in ARGUMENTS],
                         ids=[a[0] for a in ARGUMENTS])
def test_store_receives_the_lists_in_their_shape(store, probe, call, op, expected):
    call(store)
    args = probe.only_call(op)
    if "config" in args:
        config = args.pop("config")
        assert {k: config[k] for k in DEFAULT_POLICY} == DEFAULT_POLICY
    assert args == expected


# (method call, operation, trace id, trace name, scripted answer)
TRACED = [
    (lambda s: s.put_from_layers("k", [1], [2]), "PutFromLayers", 0x10003,
     "TP_ZVO_PYBIND_PUT_LAYERS", -5),
    (lambda s: s.batch_put_from_layers(["k"], [[1]], [[2]]), "BatchPutFromLayers", 0x10006,
     "TP_ZVO_PYBIND_BATCH_PUT_LAYERS", [-5, 0]),
    (lambda s: s.get_into_layers("k", [1], [2]), "GetIntoLayers", 0x1000B,
     "TP_ZVO_PYBIND_GET_LAYERS", -22),
    (lambda s: s.batch_get_into_layers(["k"], [[1]], [[2]]), "BatchGetIntoLayers", 0x1000E,
     "TP_ZVO_PYBIND_BATCH_GET_LAYERS", [7]),
]
TRACED_IDS = [t[1] for t in TRACED]


def _script(probe, op, answer):
    if isinstance(answer, list):
        probe.script(op, results=answer)
    else:
        probe.script(op, status=answer)


@pytest.mark.parametrize("call,op,tp_id,tp_name,answer", TRACED, ids=TRACED_IDS)
def test_enabled_tracing_wraps_the_store_call(store, probe, call, op, tp_id, tp_name, answer):
    _script(probe, op, answer)
    probe.tracer(True)
    assert call(store) == answer
    calls = [c for c in probe.calls() if c["op"] != "Construct"]
    assert [c["op"] for c in calls] == [
        "TracerBegin", "TracerClock", op, "TracerClock", "TracerRecord"]
    begin, start, _, end, record = calls
    assert begin["args"] == {"id": tp_id, "name": tp_name}
    assert record["args"] == {"id": tp_id,
                              "elapsed": end["args"]["value"] - start["args"]["value"],
                              "extra": 0}
    # Begin and start clock with the lock, end clock and record without it, on one thread.
    assert [c["gil"] for c in calls] == [True, True, False, False, False]
    assert len({c["thread"] for c in calls}) == 1


@pytest.mark.parametrize("call,op,tp_id,tp_name,answer", TRACED, ids=TRACED_IDS)
def test_disabled_tracing_calls_no_hook(store, probe, call, op, tp_id, tp_name, answer):
    _script(probe, op, answer)
    assert call(store) == answer
    assert [c["op"] for c in probe.calls()] == ["Construct", op]


@pytest.mark.parametrize("call,op,tp_id,tp_name,answer", TRACED, ids=TRACED_IDS)
def test_failing_store_call_leaves_no_record(store, probe, call, op, tp_id, tp_name, answer):
    probe.tracer(True)
    probe.throw(op, "overflow_error", "too big")
    with pytest.raises(OverflowError, match="^too big$"):
        call(store)
    assert [c["op"] for c in probe.calls()] == ["Construct", "TracerBegin", "TracerClock", op]


@pytest.mark.parametrize("call", [
    lambda s: s.get_into_layers("k", [1], [-1]),
    lambda s: s.put_from_layers("k", [1], [1], replicateConfig=None),
    lambda s: s.batch_get_into_layers(["k"], [[1]], [[1, 2**64]]),
    lambda s: s.batch_put_from_layers(["k"], [["1"]], [[1]]),
    lambda s: s.batch_put_from_layers(["k"], [[1]], [[1]], 2**31),
])
def test_argument_errors_call_no_hook(store, probe, call):
    probe.tracer(True)
    with pytest.raises(TypeError):
        call(store)
    assert [c["op"] for c in probe.calls()] == ["Construct"]


def test_tracer_switched_off_during_the_call_gives_no_record(store, probe):
    probe.block("GetIntoLayers")
    probe.tracer(True)
    t = threading.Thread(target=store.get_into_layers, args=("k", [1], [1]))
    t.start()
    assert probe.wait_entered("GetIntoLayers")
    probe.tracer(False)
    probe.release("GetIntoLayers")
    t.join()
    assert [c["op"] for c in probe.calls()] == [
        "Construct", "TracerBegin", "TracerClock", "GetIntoLayers"]


def test_tracer_switched_on_during_the_call_records_from_zero(store, probe):
    probe.block("PutFromLayers")
    t = threading.Thread(target=store.put_from_layers, args=("k", [1], [1]))
    t.start()
    assert probe.wait_entered("PutFromLayers")
    probe.tracer(True)
    probe.release("PutFromLayers")
    t.join()
    calls = probe.calls()
    assert [c["op"] for c in calls] == ["Construct", "PutFromLayers", "TracerClock",
                                        "TracerRecord"]
    assert calls[-1]["args"]["elapsed"] == calls[-2]["args"]["value"]
    assert probe.store_calls() == [calls[1]]
