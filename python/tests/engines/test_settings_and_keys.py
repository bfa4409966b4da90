"""The connector's settings (every LocalConfig member under its own name) and its block keys."""
import re

import pytest

import _pyzvo
from zelvo.config import local_config, member_names
from zelvo.keys import block_keys, chain

SAMPLE = {bool: (True, "false", False), int: (7, "42", 42), str: ("x", 4096, "4096")}


@pytest.mark.parametrize("name", member_names())
def test_every_local_config_member_is_accepted_and_converted(name):
    kind = type(getattr(_pyzvo.LocalConfig(), name))
    given, text, expected = SAMPLE[kind]
    config, own = local_config({name: given})
    assert getattr(config, name) == given
    config, _ = local_config({name: text})
    assert getattr(config, name) == expected
    assert own == {}


def test_members_cover_the_settings_deployments_set():
    names = set(member_names())
    assert {"meta_service_url", "dram_size", "protocol", "config_store_url", "tls_enable",
            "tls_ca_path", "tls_cert_path", "tls_key_path", "client_timeout_seconds",
            "backend_id", "xnet_url"} <= names
    assert len(names) >= 40


@pytest.mark.parametrize("settings, message", [
    ({"meta_servce_url": "tcp://x:1"}, "unknown store setting 'meta_servce_url'"),
    ({"client_timeout_seconds": "soon"}, "client_timeout_seconds: expected an integer"),
    ({"client_timeout_seconds": True}, "client_timeout_seconds: expected an integer"),
    ({"tls_enable": "maybe"}, "tls_enable: expected a boolean"),
    ({"dram_size": 1.5}, "dram_size: expected text"),
    ({"dram_size": None}, "dram_size: expected text"),
])
def test_bad_settings_are_refused_by_name(settings, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        local_config(settings)


def test_own_settings_are_set_apart():
    config, own = local_config({"model_tag": "m", "dram_size": "1GB"}, own={"model_tag"})
    assert own == {"model_tag": "m"}
    assert config.dram_size == "1GB"


def test_keys_chain_over_the_prefix():
    a = list(range(100))
    b = a[:64] + [999] * 36                  # shares the first two blocks of 32
    ka, kb = block_keys("m", 32, a), block_keys("m", 32, b)
    assert len(ka) == 3 and len(kb) == 3     # a partial last block has no key
    assert ka[:2] == kb[:2] and ka[2] != kb[2]
    # The same block after another prefix is another block.
    c = [5] * 32 + a[32:64]
    assert block_keys("m", 32, c)[1] != ka[1]
    # Model tag and block size are part of every key.
    assert block_keys("n", 32, a)[0] != ka[0]
    assert block_keys("m", 16, a)[1] != ka[0]


def test_key_format_ends_in_the_block_hash():
    keys = block_keys("org/model:v1 fp16", 32, list(range(64)))
    hashes = chain("org/model:v1 fp16", 32, list(range(64)))
    for key, h in zip(keys, hashes):
        assert re.fullmatch(r"zelvo/v1/org_model_v1_fp16/32/[0-9a-f]{32}", key)
        assert key.endswith(h.hex())
    # Tags that read the same in a key still hash apart.
    assert block_keys("a b", 32, list(range(32))) != block_keys("a_b", 32, list(range(32)))
