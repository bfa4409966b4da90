#!/usr/bin/env bash
# The console's build glue in the project's Makefile and set-up script:
#  - the fuzzing toolchain (clang, libFuzzer) is installed for `make fuzz` only;
#  - the Makefile's targets run one after the other even under `make -j`, since suites of
#    different targets share fixed ports.
# Usage: build_glue_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

base=$(scripts/install-system-deps.sh --list)
fuzz=$(scripts/install-system-deps.sh --fuzz --list)
check "the default packages have no fuzzing toolchain" \
  bash -c 'grep -qx build-essential <<<"$0" && ! grep -qxE "clang|libclang-rt-14-dev" <<<"$0"' \
  "$base"
check "--fuzz adds clang and libclang-rt-14-dev" \
  bash -c 'grep -qx clang <<<"$0" && grep -qx libclang-rt-14-dev <<<"$0"' "$fuzz"
check "--fuzz keeps the default packages" \
  bash -c '[[ "$(head -n "$(wc -l <<<"$1")" <<<"$0")" == "$1" ]]' "$fuzz" "$base"
check "an unknown flag is refused" \
  bash -c 'scripts/install-system-deps.sh --fuzzz --list >/dev/null 2>&1; [[ $? -eq 2 ]]'

# make -n prints the recipes in order without running them.
plan=$(make -n fuzz 2>/dev/null)
check "make fuzz installs the toolchain before it fuzzes" \
  bash -c 'a=$(grep -nx "scripts/install-system-deps.sh --fuzz" <<<"$0" | cut -d: -f1);
           b=$(grep -nx "scripts/run-fuzz.sh" <<<"$0" | cut -d: -f1);
           [[ -n $a && -n $b && $a -lt $b ]]' "$plan"
for target in test-unit test-e2e test-asan install-console; do
  check "make $target does not install the fuzzing toolchain" \
    bash -c '! make -n "$0" 2>/dev/null | grep -q -- "--fuzz"' "$target"
done

# Two targets added to the project's Makefile, each holding a "port" for a moment: under -j2
# they must not overlap.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/probe.mk" <<MK
.PHONY: probe-a probe-b
probe-a probe-b:
	@echo "start \$@" >>"$scratch/log"; sleep 0.5; echo "end \$@" >>"$scratch/log"
MK
make -j2 -f Makefile -f "$scratch/probe.mk" probe-a probe-b >/dev/null
check "make -j2 runs the targets one after the other" \
  bash -c '[[ "$(sed "s/ .*//" "$0" | tr "\n" " ")" == "start end start end " ]]' "$scratch/log"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
