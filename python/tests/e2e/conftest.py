"""End-to-end tests: the _pyzvo on the import path (the installed package, or a build's python
directory through PYTHONPATH) with the real embedded store.

Every test gets a store of its own, named local://<unique> (or, for the store suites, also a meta
service process of its own over tcp://), so objects never leak between tests.
"""
import itertools
import os

import numpy as np
import pytest

import _pyzvo
from netns_hosts import NetHosts, unavailable_reason

_names = itertools.count()


@pytest.fixture
def pyzvo():
    return _pyzvo


def pytest_generate_tests(metafunc):
    """The store suites (test_store_real_*) run against the embedded store and against a meta
    service process of their own over tcp://."""
    if metafunc.module.__name__.startswith("test_store_real_") and \
            "store_url" in metafunc.fixturenames and \
            not metafunc.definition.get_closest_marker("embedded_meta"):
        metafunc.parametrize("meta_kind", ["local", "tcp"])


def pytest_configure(config):
    config.addinivalue_line("markers", "embedded_meta: the test sets up the embedded meta of "
                            "its store in this process (local:// only)")


@pytest.fixture
def meta_kind():
    return "local"


@pytest.fixture
def store_url(request, meta_kind, tmp_path):
    if meta_kind == "local":
        yield f"local://e2e-{os.getpid()}-{next(_names)}-{request.node.name[:40]}"
        return
    from processes import MetaService
    service = MetaService(str(tmp_path / "meta.log")).start()
    yield service.url
    assert service.stop() in (0, None, -9), service.log_text()


@pytest.fixture
def open_store(store_url):
    """Makes handles joined to this test's store (each one a local service); closes them all at
    the end."""
    handles = []

    def make(**settings):
        config = _pyzvo.LocalConfig()
        config.meta_service_url = store_url
        for name, value in settings.items():
            setattr(config, name, value)
        handle = _pyzvo.DistributedObjectStore()
        assert handle.setup(config) == 0
        assert handle.init(0) == 0
        handles.append(handle)
        return handle

    yield make
    for handle in handles:
        handle.close()


@pytest.fixture
def store(open_store):
    return open_store()


@pytest.fixture
def registered(store):
    """Makes zeroed numpy byte arrays registered with `store` for direct transfers."""
    regions = []

    def make(size):
        region = np.zeros(size, dtype=np.uint8)
        assert store.register_buffer(region.ctypes.data, region.nbytes) == 0
        regions.append(region)
        return region

    yield make
    for region in regions:
        store.unregister_buffer(region.ctypes.data, region.nbytes)


@pytest.fixture
def address():
    """The address of a numpy array's data, plus an offset."""
    return lambda array, offset=0: array.ctypes.data + offset


@pytest.fixture(scope="session")
def hosts_usable():
    """Skips the test when this machine cannot make test hosts (asked once per session)."""
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)


@pytest.fixture
def hosts(hosts_usable):
    """Three test hosts a, b and c (network namespaces on one bridge, each with a /dev/shm of
    its own), removed at the end. ZVO_TEST_HOSTS_SHARE_SHM=1 lets them share this machine's
    /dev/shm instead, which shows what the tests expect of a same-host path."""
    share = os.environ.get("ZVO_TEST_HOSTS_SHARE_SHM") == "1"
    with NetHosts("a", "b", "c", share_shm=share) as made:
        yield made
