"""Contract tests: _pyzvo built against the recording store probe.

$ZVO_CONTRACT_DIR (<build>/python/contract) must hold that _pyzvo and the probe's
libzelvo_store.so. It goes first on sys.path; the run fails (never skips) when it is unset or
when the _pyzvo found there is not the probe-linked one.
"""
import gc
import os
import sys

import pytest

_DIR = os.environ.get("ZVO_CONTRACT_DIR")
if not _DIR:
    raise pytest.UsageError(
        "ZVO_CONTRACT_DIR is not set: point it at <build>/python/contract (make test-contract)")
_DIR = os.path.abspath(_DIR)
sys.path.insert(0, _DIR)
sys.path.insert(0, os.path.dirname(__file__))

import _pyzvo  # noqa: E402

from probe import Probe  # noqa: E402


def _loaded_store_libraries():
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps if line.rstrip().endswith("libzelvo_store.so")}


if os.path.dirname(os.path.abspath(_pyzvo.__file__)) != _DIR:
    raise pytest.UsageError(f"_pyzvo came from {_pyzvo.__file__}, not from {_DIR}")
if _loaded_store_libraries() != {os.path.join(_DIR, "libzelvo_store.so")}:
    raise pytest.UsageError(
        f"_pyzvo loaded {_loaded_store_libraries()}, not the probe in {_DIR}")

try:
    PROBE = Probe(os.path.join(_DIR, "libzelvo_store.so"))
except AttributeError as missing:
    raise pytest.UsageError(
        f"the libzelvo_store.so in {_DIR} is not the recording probe ({missing})") from None


@pytest.fixture
def probe():
    """The probe, reset before the test (objects of earlier tests are collected first)."""
    gc.collect()
    PROBE.reset()
    yield PROBE
    PROBE.reset()  # lets go of any call a failed test left blocked


@pytest.fixture
def pyzvo():
    return _pyzvo


@pytest.fixture
def store(probe):
    """A fresh DistributedObjectStore over the probe (its construction is in the call log)."""
    return _pyzvo.DistributedObjectStore()

