"""MetaConfig: members, the three translated members, limits, docstrings, text form."""
import pytest

MB = 1 << 20
U16, I32, U32, U64, FLAG, SPECIAL = "u16", "i32", "u32", "u64", "flag", "special"

# Python property order: name, kind (capacity for text), docstring, (lead, trail) spaces
MEMBERS = [
    ("meta_service_url", 1024, "Meta service start-up url.", (20, 16)),
    ("config_store_url", 1024, "Config store url.", (20, 16)),
    ("metrics_url", 1024, "The metrics HTTP service url.", (20, 16)),
    ("ha_enable", FLAG, "Enable or disable high availability deployment.", (13, 16)),
    ("backup_enable", FLAG, "Enable or disable meta service backup.", (13, 12)),
    ("log_level", SPECIAL, "Log level: debug, info, warn, error.", (20, 16)),
    ("log_path", 1024, "Log directory path.", (20, 16)),
    ("log_rotation_file_size", SPECIAL, "Log rotation file size in MB.", (20, 16)),
    ("log_rotation_file_count", I32, "Log rotation file count.", (20, 16)),
    ("log_output_target", SPECIAL, "Log output target: screen (stdout only), file (rotating "
     "file only), both (stdout + file).", (20, 16)),
    ("evict_threshold_high", U16, "Eviction high threshold in percentage.", (16, 16)),
    ("evict_threshold_low", U16, "Eviction low threshold in percentage.", (20, 16)),
    ("lease_ttl_ms", U64, "Default read lease TTL in milliseconds.", (20, 16)),
    ("kv_events_enable", FLAG, "Enable KV cache event publisher (default false).", (20, 16)),
    ("kv_events_hash_as_int", FLAG, "Emit seq/block hash as low-64-bit int (true, default; "
     "aligns vLLM\n" + " " * 20 + "VLLM_KV_EVENTS_USE_INT_BLOCK_HASHES) or full hex string "
     "(false).", (20, 16)),
    ("kv_events_endpoint", 1024, "ZMQ PUB bind endpoint for KV events, e.g. "
     "tcp://0.0.0.0:5557.", (20, 16)),
    ("kv_events_model_name", 256, "Model name tag for published KV events.", (20, 16)),
    ("kv_events_tenant_id", 256, "tenant_id for published KV events.", (20, 16)),
    ("kv_events_block_size", U32, "block_size for published KV events (0 = omit).", (20, 16)),
    ("kv_events_queue_capacity", U32, "Bounded queue capacity for async KV event publishing.",
     (20, 16)),
    ("tls_enable", FLAG, "Enable TLS for metaservice.", (20, 16)),
    ("tls_ca_path", 256, "TLS CA certificate path.", (20, 16)),
    ("tls_ca_crl_path", 256, "TLS CA CRL path.", (20, 16)),
    ("tls_cert_path", 256, "TLS certificate path.", (13, 16)),
    ("tls_key_path", 256, "TLS key path.", (20, 16)),
    ("tls_key_pass_path", 256, "TLS key passphrase path.", (13, 16)),
    ("tls_package_path", 256, "TLS package path.", (20, 16)),
    ("tls_decrypter_path", 256, "TLS decrypter library path.", (20, 16)),
    ("config_store_tls_enable", FLAG, "Enable TLS for config store.", (20, 16)),
    ("config_store_tls_ca_path", 256, "Config store TLS CA certificate path.", (20, 16)),
    ("config_store_tls_ca_crl_path", 256, "Config store TLS CA CRL path.", (20, 16)),
    ("config_store_tls_cert_path", 256, "Config store TLS certificate path.", (20, 16)),
    ("config_store_tls_key_path", 256, "Config store TLS key path.", (20, 16)),
    ("config_store_tls_key_pass_path", 256, "Config store TLS key passphrase path.", (20, 16)),
    ("config_store_tls_package_path", 256, "Config store TLS package path.", (20, 16)),
    ("config_store_tls_decrypter_path", 256, "Config store TLS decrypter library path.",
     (20, 16)),
]
TEXT = [(name, kind) for name, kind, _, _ in MEMBERS if isinstance(kind, int)]
LIMITS = {U16: (0, 2**16 - 1), I32: (-2**31, 2**31 - 1), U32: (0, 2**32 - 1),
          U64: (0, 2**64 - 1)}
INTEGERS = [(name, kind) for name, kind, _, _ in MEMBERS if kind in LIMITS]


def doc(text, lead, trail):
    return "\n" + " " * lead + text + "\n" + " " * trail


def sent_record(pyzvo, probe, config):
    """The record as the store received it from MetaService.setup."""
    probe.reset()
    pyzvo.MetaService.setup(config)
    return probe.only_call("MetaSetup")["config"]


# ---- shape -------------------------------------------------------------------------------------

def test_properties_in_order_with_kv_events_after_lease(pyzvo):
    properties = [name for name, value in vars(pyzvo.MetaConfig).items()
                  if isinstance(value, property)]
    assert properties == [name for name, _, _, _ in MEMBERS]
    assert len(properties) == 36


def test_docstrings(pyzvo):
    cls = pyzvo.MetaConfig
    assert cls.__doc__ == doc("Meta service configuration.", 12, 8)
    assert cls.__init__.__doc__.endswith(
        "\n\n" + doc("Default constructor. Initializes with default values.", 20, 16) + "\n")
    for method in ("str", "__str__", "__repr__"):
        assert getattr(cls, method).__doc__ == (
            f"{method}(self: _pyzvo.MetaConfig) -> str\n\n"
            + doc("Returns a string representation of all member variables.", 13, 9) + "\n")
    assert {name: getattr(cls, name).__doc__ for name, _, _, _ in MEMBERS} == {
        name: doc(text, *indent) for name, _, text, indent in MEMBERS}


# ---- the three translated members --------------------------------------------------------------

@pytest.mark.parametrize("text, code, read", [
    ("debug", 0, "debug"), ("INFO", 1, "info"), ("Warn", 2, "warn"), ("wArN", 2, "warn"),
    ("error", 3, "error"), (b"ERROR", 3, "error"), (bytearray(b"debug"), 0, "debug"),
    ("warning", 1, "info"), ("trace", 1, "info"), ("", 1, "info"), ("debug ", 1, "info"),
])
def test_log_level_translation(pyzvo, probe, text, code, read):
    config = pyzvo.MetaConfig()
    config.log_level = "error" if code != 3 else "debug"
    config.log_level = text
    assert config.log_level == read
    assert sent_record(pyzvo, probe, config)["log_level"] == code


@pytest.mark.parametrize("text, code, read", [
    ("screen", 0, "screen"), ("SCREEN", 0, "screen"), ("Both", 2, "both"), (b"both", 2, "both"),
    ("file", 1, "file"), ("rotating", 1, "file"), ("", 1, "file"), ("screens", 1, "file"),
])
def test_log_output_target_translation(pyzvo, probe, text, code, read):
    config = pyzvo.MetaConfig()
    config.log_output_target = "both" if code != 2 else "screen"
    config.log_output_target = text
    assert config.log_output_target == read
    assert sent_record(pyzvo, probe, config)["log_output_target"] == code


@pytest.mark.parametrize("name", ["log_level", "log_output_target"])
@pytest.mark.parametrize("bad", [1, None, 2.0, ["info"]])
def test_translated_members_refuse_non_text(pyzvo, name, bad):
    config = pyzvo.MetaConfig()
    setattr(config, name, "both" if name == "log_output_target" else "error")
    before = getattr(config, name)
    with pytest.raises(TypeError):
        setattr(config, name, bad)
    assert getattr(config, name) == before


@pytest.mark.parametrize("megabytes, stored", [
    (20, 20 * MB), (2047, 2146435072), (0, 0), (-1, -MB), (-2048, -2**31), (1, MB),
])
def test_log_rotation_file_size_stored_in_bytes(pyzvo, probe, megabytes, stored):
    config = pyzvo.MetaConfig()
    config.log_rotation_file_size = megabytes
    assert config.log_rotation_file_size == megabytes
    assert sent_record(pyzvo, probe, config)["log_rotation_file_size"] == stored


@pytest.mark.parametrize("bad", [2048, -2049, 2**31, -2**31 - 1, 1.5, "20", None])
def test_log_rotation_file_size_out_of_range_refused_and_kept(pyzvo, probe, bad):
    config = pyzvo.MetaConfig()
    config.log_rotation_file_size = 7
    with pytest.raises(TypeError):
        config.log_rotation_file_size = bad
    assert config.log_rotation_file_size == 7
    assert sent_record(pyzvo, probe, config)["log_rotation_file_size"] == 7 * MB


# ---- plain members -----------------------------------------------------------------------------

@pytest.mark.parametrize("name, kind", INTEGERS)
def test_integer_member_limits(pyzvo, name, kind):
    low, high = LIMITS[kind]
    config = pyzvo.MetaConfig()
    for value in (low, high):
        setattr(config, name, value)
        assert getattr(config, name) == value
    for bad in (low - 1, high + 1, 1.0, "1"):
        with pytest.raises(TypeError):
            setattr(config, name, bad)
        assert getattr(config, name) == high


@pytest.mark.parametrize("name, capacity", TEXT)
def test_text_member_keeps_at_most_capacity_minus_one_bytes(pyzvo, name, capacity):
    config = pyzvo.MetaConfig()
    fits = "".join(chr(ord("a") + i % 26) for i in range(capacity - 1))
    for value in (fits, fits + "X"):  # N - 1 and N bytes
        setattr(config, name, "")
        setattr(config, name, value)
        assert getattr(config, name) == fits


def test_text_store_leaves_bytes_after_the_terminator_untouched(pyzvo, probe):
    config = pyzvo.MetaConfig()
    config.kv_events_model_name = "abcdef"
    config.kv_events_model_name = b"xy"
    pyzvo.MetaService.setup(config)
    image = probe.only_call("MetaSetup")["config_bytes"]
    member = next(m for m in probe.layout("meta_config") if m["name"] == "kv_events_model_name")
    assert image[member["offset"]:member["offset"] + 8] == b"xy\0def\0\0"


def test_half_cut_character_fails_to_read(pyzvo):
    config = pyzvo.MetaConfig()
    config.kv_events_tenant_id = "\u00e9" * 200
    with pytest.raises(UnicodeDecodeError):
        config.kv_events_tenant_id
    config.kv_events_tenant_id = "tenant-a"
    assert config.kv_events_tenant_id == "tenant-a"


def test_properties_write_their_own_member_only(pyzvo, probe):
    # Every exposed member changed at once: each lands in its own field of the record and the
    # store's own members keep what the store put there.
    baseline = sent_record(pyzvo, probe, pyzvo.MetaConfig())
    config = pyzvo.MetaConfig()
    expected = dict(baseline)
    for index, (name, kind, _, _) in enumerate(MEMBERS):
        if isinstance(kind, int):
            setattr(config, name, f"v{index}")
            expected[name] = f"v{index}"
        elif kind == FLAG:
            setattr(config, name, not baseline[name])
            expected[name] = not baseline[name]
        elif kind in LIMITS:
            setattr(config, name, 100 + index)
            expected[name] = 100 + index
    config.log_level, expected["log_level"] = "error", 3
    config.log_output_target, expected["log_output_target"] = "both", 2
    config.log_rotation_file_size, expected["log_rotation_file_size"] = 3, 3 * MB
    assert sent_record(pyzvo, probe, config) == expected
    assert expected != baseline


# ---- objects and text form ---------------------------------------------------------------------

def test_objects_are_independent(pyzvo):
    first, second = pyzvo.MetaConfig(), pyzvo.MetaConfig()
    baseline = str(second)
    first.lease_ttl_ms = 1
    first.log_level = "debug"
    assert str(second) == baseline == str(pyzvo.MetaConfig())


def test_text_form_same_through_all_three_names_and_follows_changes(pyzvo):
    config = pyzvo.MetaConfig()
    config.kv_events_tenant_id = "tenant-9"
    config.lease_ttl_ms = 2**64 - 1
    text = str(config)
    assert repr(config) == text and config.str() == text
    assert "kv_events_tenant_id=tenant-9\n" in text
    assert "lease_ttl_ms=18446744073709551615\n" in text
