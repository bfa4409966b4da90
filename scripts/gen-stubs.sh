#!/usr/bin/env bash
# Writes the typed stubs of the _pyzvo module, generated from the built module itself, and of
# its companion _zvo_xmem, whose copy-direction type the stubs of _pyzvo name.
#
#   scripts/gen-stubs.sh            regenerates python/_pyzvo.pyi and python/_zvo_xmem.pyi
#   scripts/gen-stubs.sh DIR        writes them into DIR instead (the stub check uses this)
#
# PYTHON=... picks the interpreter (default .venv/bin/python); PYTHONPATH reaches a module
# that is built but not installed (for example build/dev/python).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-$root/.venv/bin/python}"
out="${1:-$root/python}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Run from the scratch directory so that no source tree shadows the built module.
# The default copy directions are enumerators of xmem_bm_copy_type, which the companion module
# _zvo_xmem registers; the default ReplicateConfig has no literal form and its repr carries an
# address, so it is written as "..." to keep the output the same from run to run.
(cd "$work" && "$python" -m pybind11_stubgen _pyzvo _zvo_xmem --output-dir "$work/stubs" --exit-code \
  --enum-class-locations "xmem_bm_copy_type:_zvo_xmem" \
  --ignore-invalid-expressions '^<_pyzvo\.ReplicateConfig object at 0x[0-9a-f]+>$')
mkdir -p "$out"
cp "$work/stubs/_pyzvo.pyi" "$work/stubs/_zvo_xmem.pyi" "$out/"
