"""LocalConfig: members, limits of the text routine, docstrings, text form."""
import pytest

U32 = "u32"
FLAG = "flag"

# name, kind (capacity for text members), docstring
MEMBERS = [
    ("meta_service_url", 1024, "Meta service start-up url."),
    ("config_store_url", 1024, "Config store url."),
    ("backend_id", 1024, "Backend identity for kv_event, e.g. pod IP."),
    ("log_level", 10, "Log level: debug, info, warn, error."),
    ("world_size", U32, "The maximum supported rank count."),
    ("protocol", 64, "Data transfer protocol: host_rdma, host_lumo, host_tcp, host_shm, "
                     "device_rdma, device_lumo,\n" + " " * 13 + "device_lume, device_sdma."),
    ("xnet_url", 1024, "XNET URL for RDMA network."),
    ("dram_size", 64, "DRAM space usage, supports formats like 1GB, 2MB, etc."),
    ("hbm_size", 64, "HBM space usage."),
    ("max_dram_size", 64, "The MAX size of dram_size in all local processes."),
    ("max_hbm_size", 64, "The MAX size of hbm_size in all local processes."),
    ("client_retry_milliseconds", U32,
     "The total retry duration when client requests meta service."),
    ("client_timeout_seconds", U32, "Client request timeout in seconds."),
    ("read_thread_pool_size", U32, "Read thread pool size."),
    ("write_thread_pool_size", U32, "Write thread pool size."),
    ("aggregate_io", FLAG, "Enable read/write aggregate."),
    ("aggregate_num", U32, "Aggregate number."),
    ("tls_enable", FLAG, "Enable TLS for metaservice."),
    ("tls_ca_path", 256, "TLS CA certificate path."),
    ("tls_ca_crl_path", 256, "TLS CA CRL path."),
    ("tls_cert_path", 256, "TLS certificate path."),
    ("tls_key_path", 256, "TLS key path."),
    ("tls_key_pass_path", 256, "TLS key passphrase path."),
    ("tls_package_path", 256, "TLS package path."),
    ("tls_decrypter_path", 256, "TLS decrypter library path."),
    ("config_store_tls_enable", FLAG, "Enable TLS for config_store."),
    ("config_store_tls_ca_path", 256, "Config store TLS CA certificate path."),
    ("config_store_tls_ca_crl_path", 256, "Config store TLS CA CRL path."),
    ("config_store_tls_cert_path", 256, "Config store TLS certificate path."),
    ("config_store_tls_key_path", 256, "Config store TLS key path."),
    ("config_store_tls_key_pass_path", 256, "Config store TLS key passphrase path."),
    ("config_store_tls_package_path", 256, "Config store TLS package path."),
    ("config_store_tls_decrypter_path", 256, "Config store TLS decrypter library path."),
    ("xnet_tls_enable", FLAG, "Enable TLS for XNET."),
    ("xnet_tls_ca_path", 256, "XNET TLS CA certificate path."),
    ("xnet_tls_ca_crl_path", 256, "XNET TLS CA CRL path."),
    ("xnet_tls_cert_path", 256, "XNET TLS certificate path."),
    ("xnet_tls_key_path", 256, "XNET TLS key path."),
    ("xnet_tls_key_pass_path", 256, "XNET TLS key passphrase path."),
    ("xnet_tls_decrypter_path", 256, "XNET TLS decrypter library path."),
]
TEXT = [(name, kind) for name, kind, _ in MEMBERS if isinstance(kind, int)]
NUMBERS = [name for name, kind, _ in MEMBERS if kind == U32]
FLAGS = [name for name, kind, _ in MEMBERS if kind == FLAG]


def doc(text, lead=13, trail=9):
    return "\n" + " " * lead + text + "\n" + " " * trail


# ---- shape -------------------------------------------------------------------------------------

def test_properties_are_the_members_in_record_order(pyzvo):
    properties = [name for name, value in vars(pyzvo.LocalConfig).items()
                  if isinstance(value, property)]
    assert properties == [name for name, _, _ in MEMBERS]
    assert len(properties) == 40


def test_docstrings(pyzvo):
    cls = pyzvo.LocalConfig
    assert cls.__doc__ == doc("Local configuration for zelvo client.", 9, 5)
    assert cls.__init__.__doc__.endswith(
        "\n\n" + doc("Default constructor. Initializes with default values.") + "\n")
    for method in ("str", "__str__", "__repr__"):
        assert getattr(cls, method).__doc__ == (
            f"{method}(self: _pyzvo.LocalConfig) -> str\n\n"
            + doc("Returns a string representation of all member variables.") + "\n")
    assert {name: getattr(cls, name).__doc__ for name, _, _ in MEMBERS} == {
        name: doc(text) for name, _, text in MEMBERS}


def test_constructor_takes_no_arguments(pyzvo):
    with pytest.raises(TypeError):
        pyzvo.LocalConfig("local://x")


# ---- text members ------------------------------------------------------------------------------

@pytest.mark.parametrize("name, capacity", TEXT)
def test_text_member_keeps_at_most_capacity_minus_one_bytes(pyzvo, name, capacity):
    config = pyzvo.LocalConfig()
    fits = "".join(chr(ord("a") + i % 26) for i in range(capacity - 1))
    for value in (fits, fits + "X", fits + "X" * 1000):  # N - 1, N and many more bytes
        setattr(config, name, "")
        setattr(config, name, value)
        assert getattr(config, name) == fits


@pytest.mark.parametrize("value, read", [
    ("debug", "debug"), ("info", "info"), ("warn", "warn"), ("error", "error"),
    ("warningsxyz1", "warningsx"),       # 12 bytes, 9 kept
    ("ab\0cd", "ab"),
    ("", ""),
    (b"raw", "raw"),
    (bytearray(b"buf"), "buf"),
    ("\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9"),   # 8 bytes of UTF-8 fit
])
def test_log_level_text_values(pyzvo, value, read):
    config = pyzvo.LocalConfig()
    config.log_level = value
    assert config.log_level == read


def test_cut_inside_a_character_fails_to_read_until_overwritten(pyzvo):
    config = pyzvo.LocalConfig()
    config.tls_key_pass_path = "\u00e9" * 200  # 400 bytes: the 255th byte is half of one
    with pytest.raises(UnicodeDecodeError):
        config.tls_key_pass_path
    with pytest.raises(UnicodeDecodeError):
        str(config)  # the store copies the same bytes into the text form
    config.tls_key_pass_path = "/etc/zelvo/pass"
    assert config.tls_key_pass_path == "/etc/zelvo/pass"


def test_raw_bytes_that_are_not_utf8_are_stored_and_refused_on_read(pyzvo):
    config = pyzvo.LocalConfig()
    config.backend_id = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        config.backend_id


def test_store_leaves_bytes_after_the_terminator_untouched(pyzvo, probe):
    config = pyzvo.LocalConfig()
    config.backend_id = "abcdef"
    config.backend_id = "xy"
    pyzvo.DistributedObjectStore().setup(config)
    image = probe.only_call("Setup")["config_bytes"]
    member = next(m for m in probe.layout("local_config") if m["name"] == "backend_id")
    assert image[member["offset"]:member["offset"] + 8] == b"xy\0def\0\0"


@pytest.mark.parametrize("bad", [5, 1.5, None, ["a"], "\udc80"])
def test_text_member_refuses_non_text_and_keeps_value(pyzvo, bad):
    config = pyzvo.LocalConfig()
    config.protocol = "host_tcp"
    with pytest.raises(TypeError):
        config.protocol = bad
    assert config.protocol == "host_tcp"


# ---- numbers and flags -------------------------------------------------------------------------

@pytest.mark.parametrize("name", NUMBERS)
def test_u32_member_limits(pyzvo, name):
    config = pyzvo.LocalConfig()
    for value in (0, 4294967295):
        setattr(config, name, value)
        assert getattr(config, name) == value
    for bad in (-1, 4294967296, 1.0, "1", None):
        with pytest.raises(TypeError):
            setattr(config, name, bad)
        assert getattr(config, name) == 4294967295


@pytest.mark.parametrize("name", FLAGS)
@pytest.mark.parametrize("value, stored", [(True, True), (False, False), (1, True), (0, False),
                                           (None, False)])
def test_flag_member_bool_conversion(pyzvo, name, value, stored):
    config = pyzvo.LocalConfig()
    setattr(config, name, not stored)
    setattr(config, name, value)
    assert getattr(config, name) is stored


def test_flag_member_refuses_text(pyzvo):
    config = pyzvo.LocalConfig()
    config.tls_enable = True
    with pytest.raises(TypeError):
        config.tls_enable = "false"
    assert config.tls_enable is True


# ---- objects and text form ---------------------------------------------------------------------

def test_objects_are_independent_of_each_other_and_of_the_defaults(pyzvo):
    first, second = pyzvo.LocalConfig(), pyzvo.LocalConfig()
    baseline = str(second)
    first.meta_service_url = "local://other"
    first.world_size = 77
    first.aggregate_io = not first.aggregate_io
    assert str(second) == baseline
    assert str(pyzvo.LocalConfig()) == baseline
    assert first.meta_service_url == "local://other"


def test_text_form_is_the_same_through_all_three_names_and_follows_changes(pyzvo):
    config = pyzvo.LocalConfig()
    config.backend_id = "pod-7"
    config.world_size = 12
    text = str(config)
    assert repr(config) == text and config.str() == text
    assert "backend_id=pod-7\n" in text
    assert "world_size=12\n" in text
