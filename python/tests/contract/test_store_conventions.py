"""What every DistributedObjectStore method shares: registration order, signatures and
docstrings, the interpreter lock around the store call, exception translation, and argument
errors that never reach the store."""
import re
import threading

import pytest


# (method, call, store operation) for every method but __init__, in registration order.
CALLS = [
    ("setup", lambda s, z: s.setup(z.LocalConfig()), "Setup"),
    ("init", lambda s, z: s.init(0), "Init"),
    ("remove", lambda s, z: s.remove("k"), "Remove"),
    ("remove_batch", lambda s, z: s.remove_batch(["k"]), "BatchRemove"),
    ("remove_all", lambda s, z: s.remove_all(), "RemoveAll"),
    ("is_exist", lambda s, z: s.is_exist("k"), "IsExist"),
    ("batch_is_exist", lambda s, z: s.batch_is_exist(["k"]), "BatchIsExist"),
    ("get_key_info", lambda s, z: s.get_key_info("k"), "GetKeyInfo"),
    ("batch_get_key_info", lambda s, z: s.batch_get_key_info(["k"]), "BatchGetKeyInfo"),
    ("batch_add_lease", lambda s, z: s.batch_add_lease(["k"]), "BatchAddLease"),
    ("batch_remove_lease", lambda s, z: s.batch_remove_lease(["k"]), "BatchRemoveLease"),
    ("close", lambda s, z: s.close(), "Close"),
    ("register_buffer", lambda s, z: s.register_buffer(4096, 8), "RegisterBuffer"),
    ("unregister_buffer", lambda s, z: s.unregister_buffer(4096, 8), "UnRegisterBuffer"),
    ("get_into", lambda s, z: s.get_into("k", 4096, 8), "GetInto"),
    ("batch_get_into", lambda s, z: s.batch_get_into(["k"], [4096], [8]), "BatchGetInto"),
    ("get_into_layers", lambda s, z: s.get_into_layers("k", [4096], [8]), "GetIntoLayers"),
    ("batch_get_into_layers", lambda s, z: s.batch_get_into_layers(["k"], [[4096]], [[8]]),
     "BatchGetIntoLayers"),
    ("get_local_service_id", lambda s, z: s.get_local_service_id(), "GetLocalServiceId"),
    ("put_from", lambda s, z: s.put_from("k", 4096, 8), "PutFrom"),
    ("batch_put_from", lambda s, z: s.batch_put_from(["k"], [4096], [8]), "BatchPutFrom"),
    ("put_from_layers", lambda s, z: s.put_from_layers("k", [4096], [8]), "PutFromLayers"),
    ("batch_put_from_layers", lambda s, z: s.batch_put_from_layers(["k"], [[4096]], [[8]]),
     "BatchPutFromLayers"),
    ("batch_alloc", lambda s, z: s.batch_alloc(["k"], [8]), "BatchAlloc"),
    ("batch_copy", lambda s, z: s.batch_copy([4096], [8192], [8]), "BatchCopy"),
    ("batch_copy_layers", lambda s, z: s.batch_copy_layers([4096], [[8192]], [[8]]), "BatchCopy"),
    ("batch_write_finish", lambda s, z: s.batch_write_finish(["k"], [0]), "BatchWriteFinish"),
    ("put", lambda s, z: s.put("k", b"v"), "Put"),
    ("put_batch", lambda s, z: s.put_batch(["k"], [b"v"]), "PutBatch"),
    ("get", lambda s, z: s.get("k"), "Get"),
    ("get_batch", lambda s, z: s.get_batch(["k"]), "GetBatch"),
]
RELEASED = [c for c in CALLS if c[0] != "close"]

# Parameter names as the signature shows them (arg0: positional only) and docstring text.
SIGNATURES = {
    "__init__": ([], None),
    "setup": (["config"], "Setup local configuration"),
    "init": (["device_id", "init_bm"], None),
    "remove": (["arg0"], None),
    "remove_batch": (["arg0"], None),
    "remove_all": ([], None),
    "is_exist": (["arg0"], None),
    "batch_is_exist": (["keys"], "Check if multiple objects exist. Returns list of results: "
                                 "1 if exists, 0 if not exists, -1 if error"),
    "get_key_info": (["key", "flag"], None),
    "batch_get_key_info": (["keys", "flag"], None),
    "batch_add_lease": (["keys", "leaseTtlMs"], None),
    "batch_remove_lease": (["keys"], None),
    "close": ([], None),
    "register_buffer": (["buffer_ptr", "size"],
                        "Register a memory buffer for direct access operations"),
    "unregister_buffer": (["buffer_ptr", "size"],
                          "UnRegister a memory buffer for direct access operations"),
    "get_into": (["key", "buffer_ptr", "size", "direct"],
                 "Get object data directly into a pre-allocated buffer"),
    "batch_get_into": (["keys", "buffer_ptrs", "sizes", "direct"],
                       "Get object data directly into pre-allocated buffers for multiple keys"),
    "get_into_layers": (["key", "buffer_ptrs", "sizes", "direct"], None),
    "batch_get_into_layers": (["keys", "buffer_ptrs", "sizes", "direct"], None),
    "get_local_service_id": ([], "Get local serviceId"),
    "put_from": (["key", "buffer_ptr", "size", "direct", "replicateConfig"],
                 "Put object data directly from a pre-allocated buffer"),
    "batch_put_from": (["keys", "buffer_ptrs", "sizes", "direct", "replicateConfig"],
                       "Put object data directly from pre-allocated buffers for multiple keys"),
    "put_from_layers": (["key", "buffer_ptrs", "sizes", "direct", "replicateConfig"], None),
    "batch_put_from_layers": (["keys", "buffer_ptrs", "sizes", "direct", "replicateConfig"],
                              None),
    "batch_alloc": (["keys", "sizes", "media", "leaseTtlMs"], None),
    "batch_copy": (["gva_ptrs", "buffer_ptrs", "sizes", "direct"], None),
    "batch_copy_layers": (["gva_ptrs", "buffer_ptrs", "sizes", "direct"], None),
    "batch_write_finish": (["keys", "res"],
                           "Notify meta service that the writes for the given keys are finished. "
                           "res is per-key write result (0=OK, non-zero=FAIL). Returns per-key "
                           "meta service update result."),
    "put": (["key", "buf", "replicateConfig"], None),
    "put_batch": (["keys", "values", "replicateConfig"], None),
    "get": (["arg0"], None),
    "get_batch": (["arg0"], None),
}


def test_methods_are_registered_in_published_order(pyzvo):
    cls = pyzvo.DistributedObjectStore
    methods = [name for name in cls.__dict__ if name in SIGNATURES]
    assert methods == list(SIGNATURES)
    assert len(methods) == 32
    assert [name for name, _, _ in CALLS] == methods[1:]


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature_names_and_docstring(pyzvo, name):
    params, text = SIGNATURES[name]
    doc = getattr(pyzvo.DistributedObjectStore, name).__doc__
    signature, _, rest = doc.partition("\n")
    assert signature.startswith(f"{name}(self: _pyzvo.DistributedObjectStore")
    inner = signature[signature.index("(") + 1:signature.rindex(")")]
    assert re.findall(r"(?:^|, )(\w+):", inner)[1:] == params
    assert rest == ("" if text is None else f"\n{text}\n")


def test_class_has_no_docstring_and_no_attribute_dict(store, pyzvo):
    assert pyzvo.DistributedObjectStore.__doc__ is None
    with pytest.raises(AttributeError):
        store.extra = 1
    assert not hasattr(store, "__dict__")


@pytest.mark.parametrize("name,call,op", RELEASED, ids=[c[0] for c in RELEASED])
def test_store_call_runs_without_the_interpreter_lock(store, probe, pyzvo, name, call, op):
    probe.block(op)
    outcome = {}

    def worker():
        outcome["thread"] = threading.get_native_id()
        outcome["result"] = call(store, pyzvo)

    t = threading.Thread(target=worker)
    t.start()
    assert probe.wait_entered(op)
    # This thread runs Python while the worker sits inside the store call.
    progress = sum(range(1000))
    assert t.is_alive() and progress == 499500
    probe.release(op)
    t.join()
    (entered,) = probe.calls(op)
    assert entered["gil"] is False
    assert entered["thread"] == outcome["thread"] != threading.get_native_id()
    assert probe.calls("GateTimedOut") == []


def test_init_and_close_keep_the_lock(store, probe):
    store.close()
    assert [(c["op"], c["gil"]) for c in probe.calls()] == [("Construct", True), ("Close", True)]


EXCEPTIONS = [
    ("invalid_argument", ValueError, "bad value"),
    ("domain_error", ValueError, "outside domain"),
    ("length_error", ValueError, "too long"),
    ("range_error", ValueError, "out of range result"),
    ("out_of_range", IndexError, "index 9"),
    ("overflow_error", OverflowError, "overflowed"),
    ("bad_alloc", MemoryError, ""),
    ("runtime_error", RuntimeError, "store failed"),
    ("logic_error", RuntimeError, "logic broke"),
    ("not_standard", RuntimeError, "Caught an unknown exception!"),
]


@pytest.mark.parametrize("kind,error,message", EXCEPTIONS, ids=[e[0] for e in EXCEPTIONS])
def test_store_exception_kinds_are_translated(store, probe, pyzvo, kind, error, message):
    probe.throw("Remove", kind, "" if kind == "not_standard" else message)
    with pytest.raises(error) as raised:
        store.remove("k")
    if message:
        assert str(raised.value) == message
    # The lock is back: this thread goes on using the module and the same handle.
    assert store.is_exist("k") == 0
    assert [c["op"] for c in probe.store_calls()] == ["Remove", "IsExist"]


@pytest.mark.parametrize("name,call,op", CALLS, ids=[c[0] for c in CALLS])
def test_every_method_lets_a_store_failure_through(store, probe, pyzvo, name, call, op):
    probe.throw(op, "runtime_error", f"{op} failed")
    with pytest.raises(RuntimeError, match=f"^{op} failed$"):
        call(store, pyzvo)
    assert [c["op"] for c in probe.store_calls()] == [op]


def _surrogate_key():
    return "bad\udc80key"


# Calls that must end with the argument error before any store call.
BAD_CALLS = [
    ("keyword for unnamed remove", lambda s, z: s.remove(arg0="k")),
    ("keyword for unnamed is_exist", lambda s, z: s.is_exist(key="k")),
    ("keyword for unnamed remove_batch", lambda s, z: s.remove_batch(keys=["k"])),
    ("keyword for unnamed get", lambda s, z: s.get(key="k")),
    ("keyword for unnamed get_batch", lambda s, z: s.get_batch(keys=["k"])),
    ("constructor argument", lambda s, z: z.DistributedObjectStore(1)),
    ("None config for setup", lambda s, z: s.setup(None)),
    ("MetaConfig for setup", lambda s, z: s.setup(z.MetaConfig())),
    ("None replicateConfig for put", lambda s, z: s.put("k", b"v", None)),
    ("None replicateConfig for put_batch", lambda s, z: s.put_batch(["k"], [b"v"], None)),
    ("None replicateConfig for put_from", lambda s, z: s.put_from("k", 1, 1, 3, None)),
    ("None replicateConfig for batch_put_from_layers",
     lambda s, z: s.batch_put_from_layers(["k"], [[1]], [[1]], replicateConfig=None)),
    ("float device_id", lambda s, z: s.init(1.0)),
    ("negative device_id", lambda s, z: s.init(-1)),
    ("device_id 2**32", lambda s, z: s.init(2**32)),
    ("flag -1", lambda s, z: s.get_key_info("k", -1)),
    ("flag 2**32", lambda s, z: s.batch_get_key_info(["k"], 2**32)),
    ("float flag", lambda s, z: s.get_key_info("k", 0.0)),
    ("negative lease", lambda s, z: s.batch_add_lease(["k"], -1)),
    ("lease 2**64", lambda s, z: s.batch_add_lease(["k"], 2**64)),
    ("negative buffer_ptr", lambda s, z: s.register_buffer(-1, 8)),
    ("buffer_ptr 2**64", lambda s, z: s.unregister_buffer(2**64, 8)),
    ("negative size", lambda s, z: s.get_into("k", 1, -1)),
    ("float size", lambda s, z: s.put_from("k", 1, 8.0)),
    ("direct 2**31", lambda s, z: s.get_into("k", 1, 1, 2**31)),
    ("direct -2**31-1", lambda s, z: s.batch_copy([1], [1], [1], -2**31 - 1)),
    ("media 65536", lambda s, z: s.batch_alloc(["k"], [1], 65536)),
    ("media -1", lambda s, z: s.batch_alloc(["k"], [1], -1)),
    ("res beyond int32", lambda s, z: s.batch_write_finish(["k"], [2**31])),
    ("str for key list", lambda s, z: s.batch_is_exist("k")),
    ("bytes for key list", lambda s, z: s.remove_batch(b"k")),
    ("str for address list", lambda s, z: s.batch_get_into(["k"], "1", [1])),
    ("int key", lambda s, z: s.remove(5)),
    ("None key", lambda s, z: s.get(None)),
    ("lone surrogate key", lambda s, z: s.is_exist(_surrogate_key())),
    ("lone surrogate in key list", lambda s, z: s.batch_is_exist(["ok", _surrogate_key()])),
    ("bad element in key list", lambda s, z: s.get_batch(["a", 3])),
    ("negative size in nested list",
     lambda s, z: s.batch_get_into_layers(["k"], [[1, 2]], [[1, -1]])),
    ("flat list where nested expected",
     lambda s, z: s.batch_put_from_layers(["k"], [1, 2], [[1, 1]])),
    ("float in nested address list",
     lambda s, z: s.batch_copy_layers([1], [[1.5]], [[1]])),
    ("str buffer for put", lambda s, z: s.put("k", "text")),
    ("str element in put_batch values", lambda s, z: s.put_batch(["k"], ["text"])),
    ("missing argument", lambda s, z: s.get_into("k", 1)),
    ("surplus argument", lambda s, z: s.remove_all(1)),
]


@pytest.mark.parametrize("call", [c[1] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_argument_errors_leave_the_store_uncalled(store, probe, pyzvo, call):
    with pytest.raises(TypeError):
        call(store, pyzvo)
    assert probe.store_calls() == []


def test_threads_share_one_handle_without_a_module_lock(store, probe):
    probe.block("Get")
    threads = [threading.Thread(target=store.get, args=(f"k{i}",)) for i in range(3)]
    for t in threads:
        t.start()
    assert probe.wait_entered("Get")
    # All three reach the store while the first is still inside it.
    while len(probe.calls("Get")) < 3 and all(t.is_alive() for t in threads):
        threading.Event().wait(0.001)
    inside = probe.calls("Get")
    probe.release("Get")
    for t in threads:
        t.join()
    assert sorted(c["args"]["key"] for c in inside) == [b"k0", b"k1", b"k2"]
    (construct,) = probe.calls("Construct")
    assert len({c["thread"] for c in inside}) == 3
    assert {c["handle"] for c in inside} == {construct["handle"]}
    assert probe.calls("GateTimedOut") == []
