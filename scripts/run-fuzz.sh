#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for FUZZ_SECONDS (default 60): those
# of the console library (console/fuzz) and that of the meta service's request handlers
# (store/fuzz). Corpora grow in <dir>/corpus-<target>/ (not kept in git), starting from the
# seeds in <dir>/seeds/<target>/. A crash stops the run with its reproducer in <dir>/.
#
#   FUZZ_SECONDS=300 scripts/run-fuzz.sh            all targets, five minutes each
#   scripts/run-fuzz.sh fuzz_numbers                one target
#   FUZZ_BUILD_DIR=build/mine scripts/run-fuzz.sh   another build directory (the store's
#                                                   target builds in it with the suffix -store)
set -euo pipefail
# The fuzz targets link UCX, whose mmap hooks crash under the sanitizers (see the Makefile).
export UCX_MEM_MMAP_HOOK_MODE=none UCX_MEM_MALLOC_HOOKS=no
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}
cmake=.venv/bin/cmake
[[ -x $cmake ]] || cmake=cmake
generator=()
if [[ -x .venv/bin/ninja ]]; then
  generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja")
fi
clang=$(command -v clang || command -v clang-14 || true)
if [[ -z $clang ]]; then
  echo "run-fuzz: clang is needed (scripts/install-system-deps.sh --fuzz installs it;" \
    "make fuzz runs both)" >&2
  exit 1
fi

clangxx=$(command -v clang++ || command -v clang++-14 || true)

console_targets=(fuzz_recv_frame fuzz_split_args fuzz_options fuzz_numbers fuzz_socket_table)
store_targets=(fuzz_meta_rpc)
targets=("${console_targets[@]}" "${store_targets[@]}")
if [[ $# -gt 0 ]]; then
  targets=("$@")
fi
wanted_console=()
wanted_store=()
for target in "${targets[@]}"; do
  if [[ " ${store_targets[*]} " == *" $target "* ]]; then
    wanted_store+=("$target")
  else
    wanted_console+=("$target")
  fi
done

# The console library's targets: console/fuzz as a project of its own.
if [[ ${#wanted_console[@]} -gt 0 ]]; then
  "$cmake" -S console/fuzz -B "$build" "${generator[@]}" -DCMAKE_C_COMPILER="$clang" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  "$cmake" --build "$build" -j "${JOBS:-2}" --target "${wanted_console[@]}"
fi
# The meta service's target: the whole project with clang, the engine instrumented, ASan+UBSan.
if [[ ${#wanted_store[@]} -gt 0 ]]; then
  [[ -n $clangxx ]] || { echo "run-fuzz: clang++ is needed" >&2; exit 1; }
  "$cmake" -S . -B "$build-store" "${generator[@]}" -DCMAKE_C_COMPILER="$clang" \
    -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVO_BUILD_FUZZERS=ON \
    -DZVO_BUILD_PYTHON=OFF -DZVO_BUILD_TESTS=OFF -DZVO_SANITIZE=address,undefined >/dev/null
  "$cmake" --build "$build-store" -j "${JOBS:-2}" --target "${wanted_store[@]}"
fi

for target in "${targets[@]}"; do
  max_len=4096
  [[ $target == fuzz_recv_frame ]] && max_len=140000
  [[ $target == fuzz_socket_table ]] && max_len=65540
  dir=console/fuzz
  binary=$build/$target
  if [[ " ${store_targets[*]} " == *" $target "* ]]; then
    dir=store/fuzz
    binary=$build-store/store/fuzz/$target
  fi
  corpus=$dir/corpus-$target
  mkdir -p "$corpus"
  seeds=()
  [[ -d $dir/seeds/$target ]] && seeds=("$dir/seeds/$target")
  echo "== $target for ${seconds}s"
  "$binary" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$dir/$target-" "$corpus" "${seeds[@]}"
done
echo "fuzzing finished without a finding"
