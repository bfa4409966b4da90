#!/usr/bin/env bash
# Builds the libFuzzer targets of the console library with clang and runs each one for
# FUZZ_SECONDS (default 60). Corpora grow in console/fuzz/corpus-<target>/ (not kept in git),
# starting from the seeds in console/fuzz/seeds/<target>/. A crash stops the run with its
# reproducer in console/fuzz/.
#
#   FUZZ_SECONDS=300 scripts/run-fuzz.sh            all targets, five minutes each
#   scripts/run-fuzz.sh fuzz_numbers                one target
#   FUZZ_BUILD_DIR=build/mine scripts/run-fuzz.sh   another build directory
set -euo pipefail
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
  echo "run-fuzz: clang is needed (scripts/install-system-deps.sh installs it)" >&2
  exit 1
fi

targets=(fuzz_recv_frame fuzz_split_args fuzz_options fuzz_numbers)
if [[ $# -gt 0 ]]; then
  targets=("$@")
fi

"$cmake" -S console/fuzz -B "$build" "${generator[@]}" -DCMAKE_C_COMPILER="$clang" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
"$cmake" --build "$build" -j "${JOBS:-2}" --target "${targets[@]}"

for target in "${targets[@]}"; do
  max_len=4096
  [[ $target == fuzz_recv_frame ]] && max_len=140000
  corpus=console/fuzz/corpus-$target
  mkdir -p "$corpus"
  seeds=()
  [[ -d console/fuzz/seeds/$target ]] && seeds=("console/fuzz/seeds/$target")
  echo "== $target for ${seconds}s"
  "$build/$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="console/fuzz/$target-" "$corpus" "${seeds[@]}"
done
echo "fuzzing finished without a finding"
