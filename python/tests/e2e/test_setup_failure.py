"""A refused configuration is not forgotten: after a failed `setup`, `init` (and, for the meta
service, `main`) answers that failure until a `setup` succeeds, instead of carrying on with
settings nobody asked for (a private in-process store, default sizes, no metrics)."""
import errno
import json
import subprocess
import sys
import textwrap

import pytest

from processes import MetaService

EINVAL = -errno.EINVAL
SHUTDOWN = -errno.ESHUTDOWN

# LocalConfig settings that setup refuses, and what setup (then init) answers.
BAD_LOCAL = [
    ({"meta_service_url": "127.0.0.1:5555"}, EINVAL),           # no scheme
    ({"meta_service_url": "tcp://"}, EINVAL),                   # no address
    ({"dram_size": "banana"}, EINVAL),
    ({"hbm_size": "12 parsecs"}, EINVAL),
    ({"dram_size": "64MB", "max_dram_size": "16MB"}, EINVAL),
    ({"log_level": "loud"}, EINVAL),
    ({"protocol": "carrier-pigeon"}, EINVAL),
]
BAD_LOCAL_IDS = ["url without scheme", "url without address", "dram_size", "hbm_size",
                 "dram over max", "log_level", "protocol"]


def _config(pyzvo, store_url, settings):
    config = pyzvo.LocalConfig()
    config.meta_service_url = store_url
    for name, value in settings.items():
        setattr(config, name, value)
    return config


@pytest.mark.parametrize("settings, status", BAD_LOCAL, ids=BAD_LOCAL_IDS)
def test_init_answers_the_failed_setup_until_a_setup_succeeds(pyzvo, store_url, open_store,
                                                              settings, status):
    # Another client of the test's store holds a key: a handle that joined anything else (a
    # private store of default settings) would not see it.
    other = open_store()
    assert other.put("held elsewhere", b"x") == 0

    handle = pyzvo.DistributedObjectStore()
    assert handle.setup(_config(pyzvo, store_url, settings)) == status
    for _ in range(2):                     # asked again, the same answer: nothing was joined
        assert handle.init(0) == status
        assert handle.get_local_service_id() == 0xFFFFFFFF
        assert handle.put("k", b"v") == SHUTDOWN
        assert handle.is_exist("held elsewhere") == SHUTDOWN

    # A good setup clears the failure: the handle joins the store its settings name.
    assert handle.setup(_config(pyzvo, store_url, {})) == 0
    assert handle.init(0) == 0
    try:
        assert handle.is_exist("held elsewhere") == 1
    finally:
        assert handle.close() == 0


def test_a_later_failed_setup_stops_the_next_init_too(pyzvo, store_url):
    handle = pyzvo.DistributedObjectStore()
    assert handle.setup(_config(pyzvo, store_url, {})) == 0
    assert handle.setup(_config(pyzvo, store_url, {"dram_size": "banana"})) == EINVAL
    assert handle.init(0) == EINVAL


# The meta service in a process of its own (its setup state is process-wide): setup with the
# settings given, then main; prints both answers. main() returns at once when it refuses, and
# serves until SIGTERM otherwise (the test then stops it).
META_CHILD = textwrap.dedent(
    """
    import json, sys
    import _pyzvo

    def config(settings):
        c = _pyzvo.MetaConfig()
        for name, value in settings.items():
            setattr(c, name, value)
        return c

    steps = json.loads(sys.argv[1])
    for settings in steps:
        print("@setup", _pyzvo.MetaService.setup(config(settings)), flush=True)
    print("@main", _pyzvo.MetaService.main(), flush=True)
    """
)

BAD_META = [
    {"metrics_url": "127.0.0.1:9464"},
    {"metrics_url": "http://127.0.0.1:0/metrics"},
    {"kv_events_enable": True},
    {"meta_service_url": "tcp://127.0.0.1:99999"},
    {"evict_threshold_high": 50, "evict_threshold_low": 60},
]
BAD_META_IDS = ["metrics url without scheme", "metrics port 0", "kv events without endpoint",
                "port out of range", "watermarks"]


def _run_meta(steps, timeout=30):
    done = subprocess.run([sys.executable, "-c", META_CHILD, json.dumps(steps)],
                          capture_output=True, text=True, timeout=timeout)
    reports = [line.split() for line in done.stdout.splitlines() if line.startswith("@")]
    return done, {name[1:]: int(value) for name, value in reports}, done.stdout + done.stderr


@pytest.mark.parametrize("settings", BAD_META, ids=BAD_META_IDS)
def test_meta_service_main_answers_the_failed_setup(settings):
    done, answers, output = _run_meta([settings])
    assert answers["setup"] == EINVAL, output
    assert answers["main"] == EINVAL, output
    assert done.returncode == 0, output
    assert "cannot start: the last Setup failed" in output  # and it served nothing meanwhile


def test_meta_service_serves_after_a_good_setup_follows_a_bad_one():
    service = MetaService()
    lines = ["import _pyzvo, sys", "bad = _pyzvo.MetaConfig()", "bad.metrics_url = 'nonsense'",
             "assert _pyzvo.MetaService.setup(bad) == -22",
             "c = _pyzvo.MetaConfig()", f"c.meta_service_url = {service.url!r}",
             "c.log_level = 'info'",
             "assert _pyzvo.MetaService.setup(c) == 0",
             "sys.exit(_pyzvo.MetaService.main())"]
    service.start_process([sys.executable, "-c", "\n".join(lines)])
    try:
        assert service.wait_for(f"meta service listening on 127.0.0.1:{service.port}")
    finally:
        assert service.stop() == 0, service.output()
