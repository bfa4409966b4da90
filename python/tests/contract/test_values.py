"""ReplicateConfig and KeyInfo."""
import pytest


def doc(text, lead=9, trail=5):
    return "\n" + " " * lead + text + "\n" + " " * trail


# ---- ReplicateConfig ---------------------------------------------------------------------------

def test_replicate_config_docstrings(pyzvo):
    rc = pyzvo.ReplicateConfig
    assert rc.__doc__ == doc("Configuration for replica allocation policy.")
    assert rc.replicaNum.__doc__ == doc("Less than or equal to 8.")
    assert rc.preferredLocalServiceIDs.__doc__ == doc(
        "List of instance IDs for forced storage. The values in the list must be unique,\n"
        + " " * 9 + "and the list size must be equal to replicaNum.")


def test_new_replicate_config_holds_one_replica_and_no_preference(pyzvo):
    config = pyzvo.ReplicateConfig()
    assert config.replicaNum == 1
    assert config.preferredLocalServiceIDs == []
    with pytest.raises(TypeError):
        pyzvo.ReplicateConfig(2)


@pytest.mark.parametrize("value", [0, 9, 65535])
def test_replica_num_stores_any_u16(pyzvo, value):
    config = pyzvo.ReplicateConfig()
    config.replicaNum = value
    assert config.replicaNum == value


@pytest.mark.parametrize("bad", [65536, -1, 2.0, "2", None])
def test_replica_num_refuses_non_u16_and_keeps_value(pyzvo, bad):
    config = pyzvo.ReplicateConfig()
    config.replicaNum = 7
    with pytest.raises(TypeError):
        config.replicaNum = bad
    assert config.replicaNum == 7


@pytest.mark.parametrize("value, stored", [
    ([3, 7], [3, 7]),
    ((5, 5), [5, 5]),                    # duplicates travel unchanged
    ([-2**31, 2**31 - 1], [-2**31, 2**31 - 1]),
    ([], []),
    (range(3), [0, 1, 2]),
])
def test_preferred_ids_replace_whole_list(pyzvo, value, stored):
    config = pyzvo.ReplicateConfig()
    config.preferredLocalServiceIDs = [99]
    config.preferredLocalServiceIDs = value
    assert config.preferredLocalServiceIDs == stored


@pytest.mark.parametrize("bad", ["12", b"12", [2**31], [-2**31 - 1], [1.0], 5, None])
def test_preferred_ids_refuse_non_i32_sequences_and_keep_value(pyzvo, bad):
    config = pyzvo.ReplicateConfig()
    config.preferredLocalServiceIDs = [4, 2]
    with pytest.raises(TypeError):
        config.preferredLocalServiceIDs = bad
    assert config.preferredLocalServiceIDs == [4, 2]


def test_preferred_ids_getter_returns_copies(pyzvo):
    config = pyzvo.ReplicateConfig()
    config.preferredLocalServiceIDs = [1]
    got = config.preferredLocalServiceIDs
    got.append(2)
    assert config.preferredLocalServiceIDs == [1]
    assert config.preferredLocalServiceIDs is not config.preferredLocalServiceIDs


def test_replicate_config_has_default_object_text(pyzvo):
    config = pyzvo.ReplicateConfig()
    assert repr(config).startswith("<_pyzvo.ReplicateConfig object at 0x")
    assert str(config) == repr(config)


# ---- KeyInfo -----------------------------------------------------------------------------------

def test_key_info_cannot_be_constructed(pyzvo):
    with pytest.raises(TypeError, match=r"^_pyzvo\.KeyInfo: No constructor defined!$"):
        pyzvo.KeyInfo()
    assert pyzvo.KeyInfo.__doc__ is None


def key_info_from_store(pyzvo, probe, **record):
    probe.script("GetKeyInfo", key_infos=[record])
    return pyzvo.DistributedObjectStore().get_key_info("k")


@pytest.mark.parametrize("record, text", [
    ({}, "loc: type: gva: blobNum:0, size:0"),
    ({"loc": [3, 7], "type": [0, 1], "gva": [4096, 8192], "blob_num": 2, "size": 1024},
     "loc:3,7, type:0,1, gva:4096,8192, blobNum:2, size:1024"),
    ({"loc": [-1], "type": [-2**31], "gva": [2**63], "blob_num": 2**32 - 1, "size": 2**64 - 1},
     f"loc:-1, type:-2147483648, gva:9223372036854775808, blobNum:4294967295, "
     f"size:18446744073709551615"),
    ({"loc": [1, 2, 3], "gva": [0]},     # lists of different lengths print as they are
     "loc:1,2,3, type: gva:0, blobNum:0, size:0"),
])
def test_key_info_text_form(pyzvo, probe, record, text):
    info = key_info_from_store(pyzvo, probe, **record)
    assert str(info) == text
    assert repr(info) == text


def test_key_info_accessors_return_new_lists(pyzvo, probe):
    info = key_info_from_store(pyzvo, probe, loc=[3, -1], type=[1, 0], gva=[2**64 - 1, 16],
                               blob_num=2, size=2**40)
    assert info.size() == 2**40
    assert info.loc_list() == [3, -1]
    assert info.type_list() == [1, 0]
    assert info.gva_list() == [2**64 - 1, 16]
    first = info.loc_list()
    first.append(9)
    assert info.loc_list() == [3, -1]
    assert info.loc_list() is not info.loc_list()
    for method in ("size", "loc_list", "type_list", "gva_list", "__str__", "__repr__"):
        assert getattr(pyzvo.KeyInfo, method).__doc__.count("\n") <= 1  # signature only

