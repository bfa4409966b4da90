#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# As root it runs apt-get; otherwise it prints the command for someone who can.
#
#   scripts/install-system-deps.sh          build and test packages
#   scripts/install-system-deps.sh --bench  also the benchmark peer (redis)
set -euo pipefail

packages=(
  build-essential pkg-config ccache
  libgtest-dev libgmock-dev      # C/C++ unit tests
  libspdlog-dev libfmt-dev       # store logging
  libedit-dev                    # console tool line editing
  clang libclang-rt-14-dev       # libFuzzer targets
  iproute2 util-linux procps     # private network namespaces: console tests, test hosts
  libucx-dev                     # the data plane between hosts (UCX)
  iperf3                         # raw TCP throughput between test hosts, the benchmarks' reference
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
                                 # the meta service's RPC
  libssl-dev openssl             # TLS files of the meta service; certificates made by its tests
  libzmq3-dev libmsgpack-cxx-dev libxxhash-dev
                                 # KV-cache events: ZeroMQ publisher, msgpack, key hashes
  libcivetweb-dev                # the metrics endpoint's HTTP server
  prometheus                     # promtool and a real server for the metrics tests
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(redis-server)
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
