# One-command set-up and runs. On a fresh machine `make demo` and `make test` each install the
# system packages, make .venv, install the Python packages, build, and then run.
#
#   make demo     the KV-cache demos: the embedded store, then two engine processes sharing a
#                 prefix through a meta service (META_URL=tcp://HOST:PORT: a running one)
#   make test     every suite: C/C++ units (CTest), Python contract and end-to-end tests,
#                 the C/C++ suites again under ASan+UBSan and the concurrency suites under TSan
#   make bench    benchmarks, report and plots under bench/results/
#   make test-engines
#                 the vLLM connector and the LMCache backend in real engines (part of make test)
#   make demo-vllm
#                 two vLLM engines sharing prompt blocks through the store
#   make fuzz     libFuzzer targets: the console library and the meta service's request handlers
#   make install-console PREFIX=/usr/local
#                 the console library for C and C++ hosts: header, library, pkg-config file
#                 and CMake package
#
# PYTHON=/path/to/python3.X picks the interpreter (default: CPython 3.10 from pyenv).

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)
PYTHON ?= $(firstword $(shell ls -d $(PYENV_ROOT)/versions/3.10.*/bin/python3.10 2>/dev/null | sort -V -r) $(shell command -v python3.10 2>/dev/null))
VENV := .venv
VPY := $(VENV)/bin/python
JOBS ?= 2
CMAKE := $(VENV)/bin/cmake
CMAKE_GEN := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)
DEV := build/dev
# ccache shares objects between the build trees: paths under the checkout are hashed relative
# to each tree (every tree lies two levels down, so the relative paths agree) and the tree's own
# directory is left out of the hash. The developer build and the test wheels (same build type)
# then compile the engine once.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# ccache also hashes the name the compiler is called by, and pip's build would call g++ where
# CMake calls c++: one name for every tree (a CC or CXX of the caller's environment is kept).
export CC := $(if $(filter environment,$(origin CC)),$(CC),cc)
export CXX := $(if $(filter environment,$(origin CXX)),$(CXX),c++)
# The wheel's build type: Release for users (make install, make demo); the test targets install
# one of the developer build's type, whose objects the developer build compiled already.
WHEEL_BUILD_TYPE ?= Release
TEST_WHEEL_BUILD_TYPE := RelWithDebInfo
ASAN := build/asan
TSAN := build/tsan

.PHONY: demo test bench fuzz setup sysdeps venv install install-console dev \
        test-unit test-contract test-e2e test-asan test-tsan stubs clean \
        engines-venv test-engines demo-vllm

# Targets run one after the other, even under make -j: the suites of test-unit, test-asan and
# test-tsan share fixed ports (the console's 127.0.0.1:7002 among them, where no private
# network namespace can be made), and the builds below them share the venv and the build
# trees. Each recipe still runs its own work in parallel (JOBS).
.NOTPARALLEL:

# ---- set-up ----------------------------------------------------------------------------------

sysdeps:
	scripts/install-system-deps.sh

# pip warns once per package about find-links folders of its configuration that are absent.
PIP_QUIET := grep -v "is ignored: it is neither a file nor a directory" >&2 || true

# The venv remembers which interpreter made it; another PYTHON= makes a new one.
venv:
	@test -n "$(PYTHON)" || { echo "no CPython 3.10 found under $(PYENV_ROOT); pass PYTHON=/path/to/python3" >&2; exit 1; }
	@want=$$(readlink -f "$(PYTHON)"); have=$$(cat $(VENV)/.interpreter 2>/dev/null || true); \
	if [ "$$want" != "$$have" ]; then \
	  echo "making $(VENV) with $$want"; rm -rf $(VENV) $(DEV); \
	  "$(PYTHON)" -m venv $(VENV); echo "$$want" > $(VENV)/.interpreter; rm -f $(VENV)/.deps; fi
	@if [ ! -f $(VENV)/.deps ] || [ requirements-dev.txt -nt $(VENV)/.deps ]; then \
	  $(VPY) -m pip install -q --upgrade pip 2> >($(PIP_QUIET)) && \
	  $(VPY) -m pip install -q -r requirements-dev.txt 2> >($(PIP_QUIET)) && \
	  touch $(VENV)/.deps; fi

setup: sysdeps venv

# The engines venv: CPython 3.11 with the CPU build of vLLM, LMCache and this project (its own
# _pyzvo build for 3.11). See scripts/engines-venv.sh.
ENGINES_VENV := .venv-engines
EPY := $(ENGINES_VENV)/bin/python
engines-venv: sysdeps
	WHEEL_BUILD_TYPE=$(WHEEL_BUILD_TYPE) scripts/engines-venv.sh $(ENGINES_VENV)

# pip install . : the wheel with _pyzvo, libzelvo_store, libconsolet and the console tool.
install: setup
	$(VPY) -m pip install -q --no-build-isolation --no-deps --force-reinstall \
	  -C cmake.build-type=$(WHEEL_BUILD_TYPE) .

# The console library as C and C++ hosts use it (the install component "console"): consolet.h,
# libconsolet.so, consolet.pc and the CMake package, under PREFIX. make test checks the same
# component in a scratch prefix.
PREFIX ?= /usr/local
CONSOLE_BUILD := build/console
install-console: setup
	$(CMAKE) -S . -B $(CONSOLE_BUILD) $(CMAKE_GEN) -DZVO_BUILD_PYTHON=OFF -DZVO_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build $(CONSOLE_BUILD) -j $(JOBS) --target consolet
	$(CMAKE) --install $(CONSOLE_BUILD) --component console --prefix "$(PREFIX)"
	@if [ "$$(id -u)" -eq 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

# The developer build: every library, the test suites and the contract-test module.
dev: setup
	$(CMAKE) -S . -B $(DEV) $(CMAKE_GEN) -DZVO_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null
	$(CMAKE) --build $(DEV) -j $(JOBS)

# ---- the main job ------------------------------------------------------------------------------

# The package is built as `make install` builds it, but with the build's steps shown ([12/123]
# ...) so that a first build's minutes are not silent; the whole log goes to build/demo-install.log.
# Then the embedded store alone, then two engine processes sharing a KV-cache prefix through a
# meta service (META_URL=tcp://HOST:PORT uses a running service instead of starting one).
META_URL ?=
demo:
	@echo "==> system packages and the .venv (make setup)"
	@$(MAKE) --no-print-directory setup
	@mkdir -p build
	@echo "==> pip install . (the first build takes several minutes; its steps follow)"
	@set +e; $(VPY) -m pip install -v --no-build-isolation --no-deps --force-reinstall . 2>&1 \
	  | tee build/demo-install.log | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] '; \
	  status=$${PIPESTATUS[0]}; set -e; \
	  if [ "$$status" -ne 0 ]; then tail -n 40 build/demo-install.log; \
	    echo "pip install failed with status $$status (whole log: build/demo-install.log)" >&2; \
	    exit "$$status"; fi
	@echo "==> installed"
	$(VPY) examples/kv_cache_offload.py
	$(VPY) examples/kv_cache_share.py $(if $(META_URL),--meta-url $(META_URL))

# ---- tests -------------------------------------------------------------------------------------

test: test-unit test-contract test-e2e test-engines test-asan test-tsan
	@echo "all suites passed"

test-unit: dev
	cd $(DEV) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The module built against the recording probe, in a pytest process of its own.
test-contract: dev
	ZVO_CONTRACT_DIR=$(abspath $(DEV))/python/contract $(VPY) -m pytest -q python/tests/contract

# The installed package with the real store; the console tool and sample host from the dev
# build, in a private network namespace (their port is fixed).
test-e2e: WHEEL_BUILD_TYPE = $(TEST_WHEEL_BUILD_TYPE)
test-e2e: install dev
	$(VPY) -m pytest -q --durations=15 python/tests/e2e
	ZVO_DEV_BUILD=$(abspath $(DEV)) \
	  scripts/in-netns.sh $(VPY) -m pytest -q -p no:cacheprovider console/tests/e2e

# Real vLLM engines and LMCache with the store, in the engines venv: processes of their own,
# one engine at a time.
test-engines: WHEEL_BUILD_TYPE = $(TEST_WHEEL_BUILD_TYPE)
test-engines: engines-venv
	$(EPY) -m pytest -q -p no:cacheprovider python/tests/engines

demo-vllm: engines-venv
	$(EPY) python/tests/engines/demo_vllm.py

# UCX patches mmap and munmap to learn of memory going away; under a sanitizer, which
# intercepts the same calls, that patching crashes every program that links UCX. The store asks
# UCX for no memory events (it registers no caches), so its hooks stay off in sanitizer runs.
SANITIZED_UCX := UCX_MEM_MMAP_HOOK_MODE=none UCX_MEM_MALLOC_HOOKS=no
# The sanitizer trees share no objects with the others (their flags differ), so each compiles
# everything: as unity builds (eight sources per compile, which parse the RPC headers once) they
# take 10.5 CPU-minutes rather than 21 for ASan.
SANITIZED_BUILD := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8

test-asan: setup
	$(CMAKE) -S . -B $(ASAN) $(CMAKE_GEN) -DZVO_BUILD_TESTS=ON -DZVO_BUILD_PYTHON=OFF $(SANITIZED_BUILD) \
	  -DCMAKE_BUILD_TYPE=Debug -DZVO_SANITIZE=address,undefined >/dev/null
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && $(SANITIZED_UCX) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

test-tsan: setup
	$(CMAKE) -S . -B $(TSAN) $(CMAKE_GEN) -DZVO_BUILD_TESTS=ON -DZVO_BUILD_PYTHON=OFF $(SANITIZED_BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVO_SANITIZE=thread >/dev/null
	$(CMAKE) --build $(TSAN) -j $(JOBS) --target zvo_concurrency_tests
	cd $(TSAN) && $(SANITIZED_UCX) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath store/tests/tsan.supp) \
	  ctest --output-on-failure --no-tests=error -L concurrency -j $(JOBS)

# ---- measurements and fuzzing ------------------------------------------------------------------

bench: install
	scripts/install-system-deps.sh --bench
	$(VPY) -m pip install -q -r bench/requirements.txt
	$(VPY) bench/run.py

# The fuzzing toolchain is installed here only; the other targets do not need clang.
fuzz: setup
	scripts/install-system-deps.sh --fuzz
	scripts/run-fuzz.sh

# Regenerates the typed stubs from the built module (make test fails when they drift).
stubs: install
	scripts/gen-stubs.sh

clean:
	rm -rf build dist
