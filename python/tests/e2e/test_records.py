"""The store's own record functions through the installed module: defaults and text forms."""
import _pyzvo
import pytest

MB = 1 << 20

LOCAL_DEFAULTS = {
    "meta_service_url": "local://default", "config_store_url": "", "backend_id": "",
    "log_level": "warn", "world_size": 1, "protocol": "host_shm", "xnet_url": "",
    "dram_size": "256MB", "hbm_size": "0", "max_dram_size": "0", "max_hbm_size": "0",
    "client_retry_milliseconds": 3000, "client_timeout_seconds": 60,
    "read_thread_pool_size": 4, "write_thread_pool_size": 4, "aggregate_io": False,
    "aggregate_num": 16, "tls_enable": False, "config_store_tls_enable": False,
    "xnet_tls_enable": False,
}

META_DEFAULTS = {
    "meta_service_url": "local://default", "config_store_url": "", "metrics_url": "",
    "ha_enable": False, "backup_enable": False, "log_level": "info", "log_path": "",
    "log_rotation_file_size": 20, "log_rotation_file_count": 5, "log_output_target": "screen",
    "evict_threshold_high": 90, "evict_threshold_low": 80, "lease_ttl_ms": 5000,
    "kv_events_enable": False, "kv_events_hash_as_int": True, "kv_events_endpoint": "",
    "kv_events_block_size": 0, "kv_events_queue_capacity": 1024, "tls_enable": False,
    "config_store_tls_enable": False,
}

# The meta record keeps its kv_events_ members after the TLS ones; the text form follows the
# record, the Python properties put them after lease_ttl_ms.
META_KV_EVENTS = ["kv_events_enable", "kv_events_endpoint", "kv_events_model_name",
                  "kv_events_tenant_id", "kv_events_block_size", "kv_events_queue_capacity",
                  "kv_events_hash_as_int"]


def properties(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def text_value(config, name):
    value = getattr(config, name)
    if isinstance(value, bool):
        return "true" if value else "false"
    if name == "log_rotation_file_size":
        return str(value * MB)
    return str(value)


def parse(text):
    assert text.endswith("\n")
    pairs = [line.split("=", 1) for line in text.splitlines()]
    return [name for name, _ in pairs], dict(pairs)


@pytest.mark.parametrize("cls, defaults", [(_pyzvo.LocalConfig, LOCAL_DEFAULTS),
                                           (_pyzvo.MetaConfig, META_DEFAULTS)])
def test_defaults(cls, defaults):
    config = cls()
    assert {name: getattr(config, name) for name in defaults} == defaults
    # Every path and the remaining text members start empty.
    for name in properties(cls):
        if name not in defaults:
            assert getattr(config, name) in ("", 0), name


def test_default_records_are_accepted_by_the_store():
    # A newcomer runs with no settings: the defaults pass the store's own checks.
    store = _pyzvo.DistributedObjectStore()
    assert store.setup(_pyzvo.LocalConfig()) == 0
    assert _pyzvo.MetaService.setup(_pyzvo.MetaConfig()) == 0


def edited_local():
    config = _pyzvo.LocalConfig()
    config.backend_id = "pod 10.0.0.7"
    config.world_size = 4294967295
    config.aggregate_io = True
    config.xnet_tls_key_pass_path = "/run/secrets/pass"
    config.protocol = "a=b"  # a value holding the separator stays on its line
    return config


def edited_meta():
    config = _pyzvo.MetaConfig()
    config.log_level = "debug"
    config.log_output_target = "both"
    config.log_rotation_file_size = -3
    config.lease_ttl_ms = 2**64 - 1
    config.kv_events_tenant_id = "t\u00e9nant"
    config.ha_enable = True
    return config


@pytest.mark.parametrize("make, order", [
    (_pyzvo.LocalConfig, lambda names: names),
    (edited_local, lambda names: names),
    (_pyzvo.MetaConfig, lambda names: [n for n in names if n not in META_KV_EVENTS]
     + META_KV_EVENTS),
    (edited_meta, lambda names: [n for n in names if n not in META_KV_EVENTS]
     + META_KV_EVENTS),
])
def test_text_form_lists_every_exposed_member_in_record_order(make, order):
    config = make()
    names, values = parse(str(config))
    assert names == order(properties(type(config)))
    assert values == {name: text_value(config, name) for name in names}
    assert repr(config) == str(config) == config.str()

