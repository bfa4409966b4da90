"""DistributedObjectStore's handle: construction, setup/init/close, the service id, and what
happens when the Python object dies."""
import gc

import pytest


def test_construction_makes_one_handle_that_every_method_reaches(probe, pyzvo):
    store = pyzvo.DistributedObjectStore()
    store.init(0)
    store.put("k", b"v")
    store.get_batch(["k"])
    store.close()
    assert probe.handle_counts() == (1, 0)
    handles = {c["handle"] for c in probe.calls()}
    assert len(handles) == 1 and handles != {0}


def test_second_init_keeps_the_first_handle(store, probe):
    (construct,) = probe.calls("Construct")
    assert store.__init__() is None
    store.remove_all()
    assert probe.handle_counts() == (1, 0)
    assert probe.calls("RemoveAll")[0]["handle"] == construct["handle"]


def test_dropping_the_object_destroys_the_handle_once_without_close(probe, pyzvo):
    store = pyzvo.DistributedObjectStore()
    store.init(1)
    del store
    gc.collect()
    assert probe.handle_counts() == (1, 1)
    ops = [(c["op"], c["gil"]) for c in probe.calls()]
    assert ops == [("Construct", True), ("Init", False), ("Destroy", True)]


def test_each_object_owns_its_own_handle(probe, pyzvo):
    a, b = pyzvo.DistributedObjectStore(), pyzvo.DistributedObjectStore()
    a.remove("x")
    b.remove("x")
    del a
    gc.collect()
    assert probe.handle_counts() == (2, 1)
    ha, hb = (c["handle"] for c in probe.calls("Remove"))
    assert ha != hb
    assert probe.calls("Destroy")[0]["handle"] == ha
    del b


@pytest.mark.parametrize("args,kwargs,expected", [
    ((0,), {}, (0, True)),
    ((3, False), {}, (3, False)),
    ((7,), {"init_bm": None}, (7, False)),
    ((), {"device_id": 9, "init_bm": 1}, (9, True)),
    ((5, 0), {}, (5, False)),
    ((4294967295,), {}, (4294967295, True)),
])
def test_init_passes_device_and_flag(store, probe, args, kwargs, expected):
    assert store.init(*args, **kwargs) == 0
    got = probe.only_call("Init")
    assert (got["device_id"], got["init_bm"]) == expected


@pytest.mark.parametrize("status", [0, -1, -108, 7, -2**31, 2**31 - 1])
def test_lifecycle_statuses_come_back_unchanged(store, probe, pyzvo, status):
    for op in ("Setup", "Init", "Close"):
        probe.script(op, status=status)
    assert store.setup(pyzvo.LocalConfig()) == status
    assert store.init(0) == status
    assert store.close() == status


def test_setup_lends_the_config_record(store, probe, pyzvo):
    config = pyzvo.LocalConfig()
    config.meta_service_url = "local://lent"
    config.dram_size = "64MB"
    assert store.setup(config=config) == 0
    record = probe.only_call("Setup")["config"]
    assert record["meta_service_url"] == "local://lent"
    assert record["dram_size"] == "64MB"
    assert record["record_magic"] == 0x5A4C4331


def test_close_is_forwarded_every_time(store, probe):
    probe.script("Close", status=-108)
    assert [store.close(), store.close()] == [-108, -108]
    assert [c["op"] for c in probe.store_calls()] == ["Close", "Close"]
    # The handle stays: later calls still reach the store.
    assert store.is_exist("k") == 0


@pytest.mark.parametrize("writes,value,status,expected", [
    (False, 0, 0, 4294967295),
    (False, 0, -108, 4294967295),
    (True, 12, -5, 12),
    (True, 0, 0, 0),
    (True, 4294967294, 0, 4294967294),
])
def test_get_local_service_id(store, probe, writes, value, status, expected):
    probe.service_id(writes, value)
    probe.script("GetLocalServiceId", status=status)
    assert store.get_local_service_id() == expected
    assert probe.only_call("GetLocalServiceId") == {"id_in": 0xFFFFFFFF}
