"""The typed stubs shipped with the module are the ones the built module generates.

Stubs are generated, never edited by hand: when a binding changes, run scripts/gen-stubs.sh and
commit python/_pyzvo.pyi (and python/_zvo_xmem.pyi) with the change.
"""
import difflib
import os
import subprocess
import sys
from pathlib import Path

import _pyzvo
import pytest

ROOT = Path(__file__).resolve().parents[3]
STUBS = ("_pyzvo.pyi", "_zvo_xmem.pyi")


def _diff(expected: Path, actual: Path) -> str:
    return "".join(difflib.unified_diff(expected.read_text().splitlines(True),
                                        actual.read_text().splitlines(True),
                                        str(expected), str(actual)))


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs")
    run = subprocess.run([str(ROOT / "scripts" / "gen-stubs.sh"), str(out)],
                         env=dict(os.environ, PYTHON=sys.executable),
                         capture_output=True, text=True)
    assert run.returncode == 0, f"stub generation failed:\n{run.stdout}{run.stderr}"
    return out


@pytest.mark.parametrize("name", STUBS)
def test_committed_stubs_match_the_built_module(generated, name):
    diff = _diff(ROOT / "python" / name, generated / name)
    assert not diff, f"stale {name}; run scripts/gen-stubs.sh and commit the result\n{diff}"


@pytest.mark.parametrize("name", STUBS)
def test_stubs_are_installed_beside_the_module(name):
    installed = Path(_pyzvo.__file__).with_name(name)
    assert installed.is_file(), f"{installed} missing: the package ships no stubs"
    diff = _diff(ROOT / "python" / name, installed)
    assert not diff, f"the installed {name} is not the committed one\n{diff}"
