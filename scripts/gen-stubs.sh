#!/usr/bin/env bash
# Writes the typed stubs of the _pyzvo module, generated from the built module itself.
#
#   scripts/gen-stubs.sh            regenerates python/_pyzvo.pyi from the installed module
#   scripts/gen-stubs.sh DIR        writes DIR/_pyzvo.pyi instead (the stub check uses this)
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
(cd "$work" && "$python" -m pybind11_stubgen _pyzvo --output-dir "$work/stubs" --exit-code)
mkdir -p "$out"
cp "$work/stubs/_pyzvo.pyi" "$out/_pyzvo.pyi"
