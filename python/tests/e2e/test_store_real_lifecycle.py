"""The store handle's life against the real store."""
import errno

import pytest

SHUTDOWN = -errno.ESHUTDOWN
NO_ID = 0xFFFFFFFF


def test_service_id_exists_only_while_joined(pyzvo, store_url):
    handle = pyzvo.DistributedObjectStore()
    assert handle.get_local_service_id() == NO_ID
    config = pyzvo.LocalConfig()
    config.meta_service_url = store_url
    assert handle.setup(config) == 0
    assert handle.init(0) == 0
    service = handle.get_local_service_id()
    assert service != NO_ID
    assert handle.put("k", b"v") == 0
    assert handle.close() == 0
    assert handle.get_local_service_id() == NO_ID
    assert handle.put("k2", b"v") == SHUTDOWN
    assert handle.get("k") == b""


def test_data_operations_before_init_answer_shutdown(pyzvo):
    handle = pyzvo.DistributedObjectStore()
    assert handle.put("k", b"v") == SHUTDOWN
    assert handle.is_exist("k") == SHUTDOWN
    assert handle.batch_is_exist(["a", "b"]) == [SHUTDOWN, SHUTDOWN]
    assert handle.get_batch(["a"]) == [b""]


def test_handles_of_one_store_share_objects_and_have_distinct_ids(open_store):
    first, second = open_store(), open_store()
    assert first.get_local_service_id() != second.get_local_service_id()
    assert first.put("shared", b"seen by both") == 0
    assert second.get("shared") == b"seen by both"


def test_dropping_an_open_handle_does_not_break_the_process(pyzvo, store_url, open_store):
    keeper = open_store()
    config = pyzvo.LocalConfig()
    config.meta_service_url = store_url
    dropped = pyzvo.DistributedObjectStore()
    dropped.setup(config)
    dropped.init(0)
    dropped.put("k", b"v")
    del dropped
    assert keeper.put("after", b"x") == 0
    assert keeper.get("after") == b"x"


# Calls on, or with, instances made by __new__ without __init__: refused with the argument error
# before the real store sees them.
def _blank(cls):
    return cls.__new__(cls)


UNCONSTRUCTED_CALLS = [
    ("get on a blank store", lambda z, s: _blank(z.DistributedObjectStore).get("k")),
    ("put on a blank store", lambda z, s: _blank(z.DistributedObjectStore).put("k", b"v")),
    ("close of a blank store", lambda z, s: _blank(z.DistributedObjectStore).close()),
    ("str of a blank KeyInfo", lambda z, s: str(_blank(z.KeyInfo))),
    ("gva_list of a blank KeyInfo", lambda z, s: _blank(z.KeyInfo).gva_list()),
    ("replicaNum of a blank ReplicateConfig", lambda z, s: _blank(z.ReplicateConfig).replicaNum),
    ("put with a blank ReplicateConfig",
     lambda z, s: s.put("k", b"v", _blank(z.ReplicateConfig))),
    ("setup with a blank LocalConfig", lambda z, s: s.setup(_blank(z.LocalConfig))),
    ("meta setup with a blank MetaConfig", lambda z, s: z.MetaService.setup(_blank(z.MetaConfig))),
]


@pytest.mark.parametrize("call", [c[1] for c in UNCONSTRUCTED_CALLS],
                         ids=[c[0] for c in UNCONSTRUCTED_CALLS])
def test_unconstructed_instances_are_refused(pyzvo, store, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(pyzvo, store)
    assert store.is_exist("k") == 0
