#!/usr/bin/env bash
# Makes (or brings up to date) the engines venv: CPython 3.11 with the CPU build of vLLM, LMCache,
# transformers and this project, for python/tests/engines and the engine benchmarks.
#
#   scripts/engines-venv.sh [VENV]        default .venv-engines
#   PYTHON311=/path/to/python3.11         the interpreter (default: CPython 3.11 from pyenv)
#
# torch stays at the CPU build this machine's wheel directory holds (2.13.0+cpu): every pip step
# runs with it as a constraint, so nothing can swap in the CUDA build. The PyPI torchvision,
# torchaudio and torchcodec wheels that vLLM pulls in are built against another torch and fail
# to load, so they go afterwards (vLLM runs text models without them).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${1:-.venv-engines}
PYENV_ROOT=${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}
PY=${PYTHON311:-$(ls -d "$PYENV_ROOT"/versions/3.11.*/bin/python3.11 2>/dev/null | sort -V -r | head -n1 || true)}
[ -n "$PY" ] || PY=$(command -v python3.11 || true)
[ -n "$PY" ] || { echo "no CPython 3.11 found; set PYTHON311=/path/to/python3.11" >&2; exit 1; }

VPY=$VENV/bin/python
want=$(readlink -f "$PY")
if [ "$(cat "$VENV/.interpreter" 2>/dev/null || true)" != "$want" ]; then
  echo "making $VENV with $want"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
  echo "$want" > "$VENV/.interpreter"
fi

pins=$(mktemp); trap 'rm -f "$pins"' EXIT
echo "torch==2.13.0" > "$pins"
# pip warns once per package about extra index folders that are absent; keep only the rest.
pip_() {
  "$VPY" -m pip -q --disable-pip-version-check "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2)
}

stamp=$VENV/.deps
if [ ! -f "$stamp" ] || [ requirements-engines.txt -nt "$stamp" ] || [ requirements-lmcache.txt -nt "$stamp" ]; then
  pip_ install --upgrade pip
  # torch first, alone: the CPU wheel from the local wheel directory. Where pip would take
  # another build of it (a machine without that directory), stop before downloading anything.
  wheel=$("$VPY" -m pip -q --disable-pip-version-check install --dry-run --no-deps \
            --ignore-installed --report - torch==2.13.0 2>/dev/null |
          "$VPY" -c 'import json, sys; print(json.load(sys.stdin)["install"][0]["download_info"]["url"])')
  case "$wheel" in
    *+cpu*|*%2Bcpu*|*%2bcpu*) ;;
    *) echo "pip would install torch 2.13.0 from $wheel, not the CPU build; put" \
            "torch-2.13.0+cpu in pip's find-links directory" >&2; exit 1 ;;
  esac
  pip_ install -c "$pins" torch==2.13.0
  "$VPY" -W ignore -c 'import torch, sys; v = torch.__version__; sys.exit(0 if v.startswith("2.13.0") and "cu" not in v.split("+")[-1] else f"unexpected torch {v}")'
  pip_ install -c "$pins" -r requirements-engines.txt
  pip_ uninstall -y torchvision torchaudio torchcodec 2>/dev/null || true
  # LMCache without its accelerator-only dependencies (cupy, cuda-python, cufile, nvtx, ...):
  # the package itself, then the subset its storage code imports on a CPU host.
  pip_ install -c "$pins" --no-deps -r requirements-lmcache.txt
  pip_ install -c "$pins" $(sed -n 's/^# dep: //p' requirements-lmcache.txt)
  # The build tools for this project's own wheel (the same as the 3.10 venv).
  pip_ install -c "$pins" scikit-build-core pybind11 cmake ninja
  # LMCache's pins (numpy, protobuf, opentelemetry) are older than vLLM's; what pip says of
  # them is kept here rather than printed. The tests show the parts used work together.
  "$VPY" -m pip check > "$VENV/pip-check.txt" 2>&1 || true
  touch "$stamp"
fi

# This project: _pyzvo built for this interpreter, the zelvo package, zelvo-meta.
pip_ install --no-build-isolation --no-deps --force-reinstall \
  -C cmake.build-type="${WHEEL_BUILD_TYPE:-Release}" .
