"""MetaService: two static methods on the process's one meta service object."""
import threading

import pytest


def test_class_shape(pyzvo):
    service = pyzvo.MetaService
    assert service.__doc__ == "\n" + " " * 9 + "Class for zelvo meta service process.\n" + " " * 5
    assert service.setup.__doc__ == (
        "setup(config: _pyzvo.MetaConfig) -> int\n\nSet meta service startup config.\n")
    assert service.main.__doc__ == (
        "main() -> int\n\nStart the meta service process directly. This is a blocking call.\n")
    with pytest.raises(TypeError, match=r"^_pyzvo\.MetaService: No constructor defined!$"):
        service()


@pytest.mark.parametrize("status", [0, -22, 2**31 - 1, -2**31])
def test_setup_passes_default_record_and_returns_status(pyzvo, probe, status):
    probe.script("MetaSetup", status=status)
    config = pyzvo.MetaConfig()
    assert pyzvo.MetaService.setup(config) == status
    call, = probe.calls("MetaSetup")
    assert call["gil"] is True
    assert call["args"]["config"]["record_magic"] == 0x5A4D4331
    received = call["args"]["config"]
    assert received["meta_service_url"] == config.meta_service_url
    assert received["lease_ttl_ms"] == config.lease_ttl_ms


def test_setup_by_keyword_matches_positional(pyzvo, probe):
    config = pyzvo.MetaConfig()
    config.metrics_url = "http://127.0.0.1:9100"
    pyzvo.MetaService.setup(config)
    pyzvo.MetaService.setup(config=config)
    positional, keyword = probe.calls("MetaSetup")
    assert positional["args"]["config_bytes"] == keyword["args"]["config_bytes"]
    assert keyword["args"]["config"]["metrics_url"] == "http://127.0.0.1:9100"


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {}),
    (("LocalConfig",), {}),
    (("ReplicateConfig",), {}),
    ((), {}),
    (("MetaConfig", "MetaConfig"), {}),
    ((), {"cfg": "MetaConfig"}),
])
def test_setup_refuses_anything_but_one_meta_config(pyzvo, probe, args, kwargs):
    def make(value):
        return getattr(pyzvo, value)() if isinstance(value, str) else value
    with pytest.raises(TypeError):
        pyzvo.MetaService.setup(*map(make, args), **{k: make(v) for k, v in kwargs.items()})
    assert probe.calls() == []


def test_setup_and_main_act_on_one_process_object(pyzvo, probe):
    pyzvo.MetaService.setup(pyzvo.MetaConfig())
    pyzvo.MetaService.main()
    pyzvo.MetaService.setup(pyzvo.MetaConfig())
    processes = {c["args"]["process"] for c in probe.calls(["MetaSetup", "MainForPython"])}
    assert len(processes) == 1 and processes != {0}


def test_main_releases_the_lock_while_it_runs(pyzvo, probe):
    probe.script("MainForPython", status=-4)
    probe.block("MainForPython")
    result = []
    runner = threading.Thread(target=lambda: result.append(pyzvo.MetaService.main()))
    runner.start()
    try:
        assert probe.wait_entered("MainForPython")
        # Other Python threads run while main blocks: this one does work and calls into the
        # module, and a setup from here reaches the store at once.
        assert sum(range(10000)) == 49995000
        assert pyzvo.MetaService.setup(pyzvo.MetaConfig()) == 0
        assert runner.is_alive() and result == []
    finally:
        probe.release("MainForPython")
        runner.join(timeout=30)
    assert result == [-4]
    main_call, = probe.calls("MainForPython")
    assert main_call["gil"] is False
    assert main_call["thread"] == runner.native_id


@pytest.mark.parametrize("op, kind, error", [
    ("MetaSetup", "invalid_argument", ValueError),
    ("MetaSetup", "runtime_error", RuntimeError),
    ("MainForPython", "overflow_error", OverflowError),
    ("MainForPython", "runtime_error", RuntimeError),
])
def test_store_exceptions_are_translated(pyzvo, probe, op, kind, error):
    probe.throw(op, kind, "meta says no")
    call = pyzvo.MetaService.setup if op == "MetaSetup" else pyzvo.MetaService.main
    args = (pyzvo.MetaConfig(),) if op == "MetaSetup" else ()
    with pytest.raises(error, match="^meta says no$"):
        call(*args)
    assert len(probe.calls(op)) == 1
