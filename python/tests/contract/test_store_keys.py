"""Key management: the keys, flags and lease times the store receives, and its answers handed
back unchanged."""
import pytest

U64_MAX = 2**64 - 1

# (call, operation, arguments the store receives)
ARGUMENTS = [
    ("remove str", lambda s: s.remove("key"), "Remove", {"key": b"key"}),
    ("remove utf-8", lambda s: s.remove("ключ"), "Remove", {"key": "ключ".encode()}),
    ("remove bytes with NUL", lambda s: s.remove(b"a\0b"), "Remove", {"key": b"a\0b"}),
    ("remove bytearray", lambda s: s.remove(bytearray(b"\xff")), "Remove", {"key": b"\xff"}),
    ("remove_batch tuple", lambda s: s.remove_batch(("a", "b")), "BatchRemove",
     {"keys": [b"a", b"b"]}),
    ("remove_all", lambda s: s.remove_all(), "RemoveAll", {}),
    ("is_exist", lambda s: s.is_exist("k"), "IsExist", {"key": b"k"}),
    ("batch_is_exist empty", lambda s: s.batch_is_exist([]), "BatchIsExist", {"keys": []}),
    ("batch_is_exist generator", lambda s: s.batch_is_exist(k for k in "xy"), "BatchIsExist",
     {"keys": [b"x", b"y"]}),
    ("batch_is_exist mixed key kinds", lambda s: s.batch_is_exist(["s", b"b", bytearray(b"a")]),
     "BatchIsExist", {"keys": [b"s", b"b", b"a"]}),
    ("get_key_info default flag", lambda s: s.get_key_info("k"), "GetKeyInfo",
     {"key": b"k", "flag": 0}),
    ("get_key_info top flag", lambda s: s.get_key_info(key="k", flag=4294967295), "GetKeyInfo",
     {"key": b"k", "flag": 4294967295}),
    ("batch_get_key_info", lambda s: s.batch_get_key_info(keys=["a", "b"], flag=3),
     "BatchGetKeyInfo", {"keys": [b"a", b"b"], "flag": 3}),
    ("batch_add_lease default", lambda s: s.batch_add_lease(["a"]), "BatchAddLease",
     {"keys": [b"a"], "lease_ttl_ms": 0}),
    ("batch_add_lease 2**63", lambda s: s.batch_add_lease(["a"], leaseTtlMs=2**63),
     "BatchAddLease", {"keys": [b"a"], "lease_ttl_ms": 2**63}),
    ("batch_add_lease max", lambda s: s.batch_add_lease(["a"], U64_MAX), "BatchAddLease",
     {"keys": [b"a"], "lease_ttl_ms": U64_MAX}),
    ("batch_remove_lease set", lambda s: s.batch_remove_lease({"only"}), "BatchRemoveLease",
     {"keys": [b"only"]}),
]


@pytest.mark.parametrize("call,op,expected", [a[1:] for a in ARGUMENTS],
                         ids=[a[0] for a in ARGUMENTS])
def test_store_receives_the_converted_arguments(store, probe, call, op, expected):
    call(store)
    assert [c["op"] for c in probe.store_calls()] == [op]
    assert probe.only_call(op) == expected


def test_key_given_as_bytes_is_the_same_key_as_str(store, probe):
    store.get_key_info("café")
    store.get_key_info("café".encode())
    first, second = probe.calls("GetKeyInfo")
    assert first["args"] == second["args"]


@pytest.mark.parametrize("call,op,answer", [
    (lambda s: s.remove("k"), "Remove", -2),
    (lambda s: s.remove_all(), "RemoveAll", -108),
    (lambda s: s.is_exist("k"), "IsExist", 1),
    (lambda s: s.batch_remove_lease(["k"]), "BatchRemoveLease", -5),
])
def test_status_answers_come_back_unchanged(store, probe, call, op, answer):
    probe.script(op, status=answer)
    assert call(store) == answer


@pytest.mark.parametrize("call,op", [
    (lambda s: s.remove_batch(["a", "b"]), "BatchRemove"),
    (lambda s: s.batch_is_exist(["a", "b"]), "BatchIsExist"),
    (lambda s: s.batch_add_lease(["a", "b"]), "BatchAddLease"),
])
@pytest.mark.parametrize("answer", [[1, 0, -1], [-2**31, 2**31 - 1], []])
def test_list_answers_come_back_as_the_store_gave_them(store, probe, call, op, answer):
    probe.script(op, results=answer, empty=not answer)
    result = call(store)
    assert type(result) is list and result == answer


def test_get_key_info_moves_the_record_into_a_key_info(store, probe, pyzvo):
    probe.script("GetKeyInfo", key_infos=[
        {"size": 1024, "blob_num": 2, "loc": [3, -1], "type": [0, 1], "gva": [4096, 2**63]}])
    info = store.get_key_info("k")
    assert isinstance(info, pyzvo.KeyInfo)
    assert (info.size(), info.loc_list(), info.type_list(), info.gva_list()) == (
        1024, [3, -1], [0, 1], [4096, 2**63])
    assert str(info) == "loc:3,-1, type:0,1, gva:4096,9223372036854775808, blobNum:2, size:1024"


def test_unknown_key_gives_what_the_store_gave(store, probe):
    assert str(store.get_key_info("nope")) == "loc: type: gva: blobNum:0, size:0"


def test_batch_get_key_info_keeps_the_store_order(store, probe):
    probe.script("BatchGetKeyInfo", key_infos=[
        {"size": 7, "blob_num": 1, "loc": [1], "type": [1], "gva": [100]},
        {"size": 9, "blob_num": 2, "loc": [2, 3], "type": [0, 1], "gva": [200, 300]},
        {},
    ])
    infos = store.batch_get_key_info(["a", "b"])
    assert [str(i) for i in infos] == [
        "loc:1, type:1, gva:100, blobNum:1, size:7",
        "loc:2,3, type:0,1, gva:200,300, blobNum:2, size:9",
        "loc: type: gva: blobNum:0, size:0",
    ]
    probe.reset()
    probe.script("BatchGetKeyInfo", empty=True)
    assert store.batch_get_key_info(["a"]) == []
