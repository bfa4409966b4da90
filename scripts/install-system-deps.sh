#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# As root it runs apt-get; otherwise it prints the command for someone who can.
#
#   scripts/install-system-deps.sh          build and test packages
#   scripts/install-system-deps.sh --bench  also the benchmark peer (redis)
#   scripts/install-system-deps.sh --fuzz   also the fuzzing toolchain (clang, libFuzzer), for
#                                           make fuzz only
#   scripts/install-system-deps.sh --list   print the packages (one a line) instead
# The flags may be combined.
set -euo pipefail

packages=(
  build-essential pkg-config ccache
  libgtest-dev libgmock-dev      # C/C++ unit tests
  libspdlog-dev libfmt-dev       # store logging
  libedit-dev                    # console tool line editing
  iproute2 util-linux procps     # private network namespaces: console tests, test hosts
  libucx-dev                     # the data plane between hosts (UCX)
  iperf3                         # raw TCP throughput between test hosts, the benchmarks' reference
  libgrpc++-dev libabsl-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
                                 # the meta service's RPC
  libssl-dev openssl             # TLS files of the meta service; certificates made by its tests
  libzmq3-dev libmsgpack-cxx-dev libxxhash-dev
                                 # KV-cache events: ZeroMQ publisher, msgpack, key hashes
  libcivetweb-dev                # the metrics endpoint's HTTP server
  prometheus                     # promtool and a real server for the metrics tests
  etcd-server                    # the config store of standby meta services; its tests start their own
)
list=0
for flag in "$@"; do
  case $flag in
    --bench) packages+=(redis-server) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;   # libFuzzer targets (scripts/run-fuzz.sh)
    --list) list=1 ;;
    *) echo "install-system-deps: unknown flag $flag (--bench, --fuzz, --list)" >&2; exit 2 ;;
  esac
done
if [[ $list -eq 1 ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing system packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
