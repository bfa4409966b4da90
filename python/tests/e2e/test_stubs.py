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

# The committed stubs are generated on the interpreter the package is built for first. Another
# interpreter's standard library adds members of its own (IntEnum's, for one) to what the
# generator sees, so there the stubs are compared by shape: every class and public function,
# in order and nesting.
STUB_INTERPRETER = (3, 10)


def _shape(text: str) -> list:
    shape = []
    for line in text.splitlines():
        stripped = line.lstrip()
        if stripped.startswith(("class ", "def ")):
            head = stripped.split("(")[0].split(":")[0]
            name = head.split()[1]
            if not (name.startswith("__") and name.endswith("__")):
                shape.append((len(line) - len(stripped), head))
    return shape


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
    committed, fresh = ROOT / "python" / name, generated / name
    if sys.version_info[:2] != STUB_INTERPRETER:
        assert _shape(committed.read_text()) == _shape(fresh.read_text()), (
            f"stale {name}; run scripts/gen-stubs.sh and commit the result\n"
            f"{_diff(committed, fresh)}")
        return
    diff = _diff(committed, fresh)
    assert not diff, f"stale {name}; run scripts/gen-stubs.sh and commit the result\n{diff}"


@pytest.mark.parametrize("name", STUBS)
def test_stubs_are_installed_beside_the_module(name):
    installed = Path(_pyzvo.__file__).with_name(name)
    assert installed.is_file(), f"{installed} missing: the package ships no stubs"
    diff = _diff(ROOT / "python" / name, installed)
    assert not diff, f"the installed {name} is not the committed one\n{diff}"
