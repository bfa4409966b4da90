"""Key management against the real store: existence, removal, placement records, leases."""
import errno
import re


def test_existence_and_removal(store):
    store.put_batch(["a", "b", "c"], [b"1", b"2", b"3"])
    assert store.batch_is_exist(["a", "zz", "c"]) == [1, 0, 1]
    assert store.remove("a") == 0
    assert store.is_exist("a") == 0
    assert store.remove("a") == -errno.ENOENT
    assert store.remove_batch(["b", "nope"]) == [0, -errno.ENOENT]
    assert store.remove_all() == 0
    assert store.batch_is_exist(["a", "b", "c"]) == [0, 0, 0]


def test_key_info_describes_the_placement(store):
    store.put("k", b"12345")
    info = store.get_key_info("k")
    service = store.get_local_service_id()
    assert info.size() == 5
    assert info.loc_list() == [service]
    assert info.type_list() == [1]
    (gva,) = info.gva_list()
    assert gva > 0
    assert str(info) == f"loc:{service}, type:1, gva:{gva}, blobNum:1, size:5"
    assert repr(info) == str(info)


def test_batch_key_info_with_an_unknown_key(store):
    store.put("known", b"abc")
    known, unknown = store.batch_get_key_info(["known", "unknown"])
    assert known.size() == 3
    assert str(unknown) == "loc: type: gva: blobNum:0, size:0"
    assert re.fullmatch(r"loc:\d+, type:1, gva:\d+, blobNum:1, size:3", str(known))


def test_a_lease_pins_the_object_until_dropped(store):
    store.put("leased", b"v")
    assert store.batch_add_lease(["leased", "absent"], leaseTtlMs=60_000)[0] == 0
    assert store.remove("leased") == -errno.EBUSY
    assert store.get("leased") == b"v"
    assert store.batch_remove_lease(["leased"]) == 0
    assert store.remove("leased") == 0
