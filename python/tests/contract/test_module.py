"""The module itself: entry, version check, module cache, class order, copy-direction type."""
import enum
import importlib
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

CONTRACT_DIR = os.path.abspath(os.environ["ZVO_CONTRACT_DIR"])
CLASSES = ["KeyInfo", "ReplicateConfig", "LocalConfig", "MetaConfig", "MetaService",
           "DistributedObjectStore"]


def run_python(code, env_extra=None, path=CONTRACT_DIR):
    """Runs code in a fresh interpreter whose sys.path starts with path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([path, os.path.dirname(__file__)]))
    env.update(env_extra or {})
    # -S: no site-packages, so an installed _pyzvo or companion can never stand in.
    return subprocess.run([sys.executable, "-S", "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


# ---- entry and module object -------------------------------------------------------------------

def test_module_holds_exactly_the_six_classes_in_registration_order(pyzvo):
    public = [name for name in vars(pyzvo) if not name.startswith("__")]
    assert public == CLASSES
    assert all(isinstance(getattr(pyzvo, name), type) for name in CLASSES)
    assert pyzvo.__doc__ is None


def test_reimport_returns_cached_module_without_registering_again(pyzvo):
    classes = {name: getattr(pyzvo, name) for name in CLASSES}
    del sys.modules["_pyzvo"]
    try:
        # Running the registration body again would fail: pybind refuses a second
        # registration of the same C++ types.
        again = importlib.import_module("_pyzvo")
    finally:
        sys.modules["_pyzvo"] = pyzvo
    assert again is pyzvo
    assert {name: getattr(again, name) for name in CLASSES} == classes


def test_reimport_in_fresh_interpreter_keeps_class_identity():
    result = run_python("""
        import importlib, sys
        import _pyzvo as first
        store_class = first.DistributedObjectStore
        for _ in range(3):
            del sys.modules["_pyzvo"]
            again = importlib.import_module("_pyzvo")
            assert again is first and again.DistributedObjectStore is store_class
        print("same")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "same"


# ---- version check -----------------------------------------------------------------------------

# The module is built for the interpreter that runs the tests.
BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


@pytest.mark.parametrize("version, loads", [
    (f"{BUILT_FOR}.12 (main, Jun 11 2023, 05:26:28) [GCC 11.4.0]", True),
    (BUILT_FOR, True),                   # nothing after the minor version: no digit follows
    (f"{BUILT_FOR}+", True),
    (f"3.{sys.version_info.minor + 1}.4 (main, Jul  5 2023)", False),
    (f"{BUILT_FOR}0.1", False),          # the minor version followed by another digit
    ("3.1.0", False),
    ("2.7.18", False),
    ("", False),
])
def test_version_check_against_faked_interpreter_version(version, loads):
    shim = os.path.join(CONTRACT_DIR, "libzvo_fake_py_version.so")
    result = run_python("""
        import sys
        print(repr(sys.version))  # shows the shim is in effect
        try:
            import _pyzvo
        except ImportError as error:
            print("ImportError:", error)
        else:
            print("loaded", len([n for n in vars(_pyzvo) if not n.startswith("__")]))
    """, env_extra={"LD_PRELOAD": shim, "ZVO_FAKE_PY_VERSION": version})
    assert result.returncode == 0, result.stderr
    shown, outcome = result.stdout.splitlines()
    assert shown == repr(version)
    if loads:
        assert outcome == "loaded 6"
    else:
        assert outcome == (
            f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR}, "
            f"but the interpreter version is incompatible: {version}.")


# ---- registration failure ----------------------------------------------------------------------

def test_missing_companion_fails_import_with_chained_initialization_error(tmp_path):
    # Without any registration of the copy directions and without the companion module, the
    # registration body cannot make its defaults.
    for name in os.listdir(CONTRACT_DIR):
        if name.startswith("_pyzvo") or name == "libzelvo_store.so":
            shutil.copy(os.path.join(CONTRACT_DIR, name), tmp_path)
    result = run_python("""
        try:
            import _pyzvo
        except ImportError as error:
            print(str(error), "|", type(error.__cause__).__name__, error.__cause__.name)
    """, path=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "initialization failed | ModuleNotFoundError _zvo_xmem"


# ---- the Python form of the copy directions ----------------------------------------------------

def test_companion_registers_copy_directions_outside_the_module(pyzvo):
    # The contract conftest imports _pyzvo before anything else registers the type.
    companion = sys.modules["_zvo_xmem"]
    directions = companion.xmem_bm_copy_type
    assert issubclass(directions, enum.IntEnum)
    assert {m.name: int(m) for m in directions} == {
        "XMEM_BM_COPY_STORE_TO_DEVICE": 0, "XMEM_BM_COPY_DEVICE_TO_STORE": 1,
        "XMEM_BM_COPY_STORE_TO_HOST": 2, "XMEM_BM_COPY_HOST_TO_STORE": 3}
    assert "xmem_bm_copy_type" not in vars(pyzvo)


@pytest.mark.parametrize("method, default", [
    ("get_into", "XMEM_BM_COPY_STORE_TO_HOST: 2"),
    ("batch_get_into", "XMEM_BM_COPY_STORE_TO_HOST: 2"),
    ("put_from", "XMEM_BM_COPY_HOST_TO_STORE: 3"),
    ("batch_put_from", "XMEM_BM_COPY_HOST_TO_STORE: 3"),
])
def test_default_directions_are_companion_enumerators(pyzvo, method, default):
    signature = getattr(pyzvo.DistributedObjectStore, method).__doc__.splitlines()[0]
    assert re.search(rf"\bdirect: [^=]+ = <xmem_bm_copy_type\.{default}>", signature), signature


def test_registration_made_earlier_by_another_module_is_used():
    result = run_python("""
        import sys
        import _zvo_foreign_xmem
        import _pyzvo
        from probe import Probe
        import os
        probe = Probe(os.path.join(os.environ["ZVO_CONTRACT_DIR"], "libzelvo_store.so"))
        probe.reset()
        signature = _pyzvo.DistributedObjectStore.get_into.__doc__.splitlines()[0]
        store = _pyzvo.DistributedObjectStore()
        store.get_into("k", 4096, 8)
        store.put_from("k", 4096, 8)
        print("_zvo_xmem" in sys.modules)
        import _zvo_xmem  # importing the companion now changes nothing and does not fail
        print("<ForeignCopyType.XMEM_BM_COPY_STORE_TO_HOST: 2>" in signature)
        print([c["args"]["direct"] for c in probe.calls(["GetInto", "PutFrom"])])
        print(_zvo_xmem.xmem_bm_copy_type is _zvo_foreign_xmem.ForeignCopyType)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "True", "[2,", "3]", "True"]
