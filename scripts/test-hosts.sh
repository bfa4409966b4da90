#!/usr/bin/env bash
# Test hosts made of network namespaces, as root. Each host is a namespace PREFIX-HOST with `lo`
# and an interface eth0 (one end of a veth pair) addressed 10.231.0.N/24; the other end of every
# pair sits in the namespace PREFIX-sw, on a bridge that plays the switch. Nothing is made in the
# namespace this script runs in, so test traffic never leaves the namespaces and several runs
# with different prefixes can use the same addresses side by side.
#
# Hosts do not share memory files either: each host has a mount namespace of its own, kept in
# $MOUNTS/NAMESPACE, with a private tmpfs on /dev/shm. A command runs on a host with
#   nsenter --mount=$MOUNTS/NAMESPACE -- ip netns exec NAMESPACE COMMAND...
# so processes of one host share their /dev/shm and see no other host's. With --share-shm the
# hosts keep the /dev/shm of this machine (no mount namespaces; `ip netns exec` alone).
#
#   test-hosts.sh up [--share-shm] PREFIX HOST...
#                                             makes the switch and the hosts (N = 1, 2, ... in
#                                             argument order); prints "HOST NAMESPACE IP" lines
#   test-hosts.sh link PREFIX HOST up|down    restores or cuts HOST's link (at the switch)
#   test-hosts.sh remove PREFIX HOST          kills every process of HOST and deletes it
#   test-hosts.sh down PREFIX                 removes every namespace of PREFIX (idempotent)
#
# PREFIX and HOST are letters and digits (HOST at most 12 of them: the switch-side interface
# is named after it and interface names are short).
set -euo pipefail

SUBNET=10.231.0
BRIDGE=switch
MOUNTS=/run/zelvo-test-hosts

die() {
  echo "test-hosts.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '/^#   test-hosts/s/^#   //p' "$0" >&2
  exit 2
}

check_prefix() {
  [[ $1 =~ ^[A-Za-z0-9]{1,40}$ ]] || die "prefix '$1' must be 1 to 40 letters or digits"
}

check_host() {
  [[ $1 =~ ^[A-Za-z0-9]{1,12}$ ]] || die "host name '$1' must be 1 to 12 letters or digits"
  [[ $1 != sw ]] || die "host name 'sw' is the switch's"
}

switch_ns() { echo "$1-sw"; }
host_ns() { echo "$1-$2"; }
port_of() { echo "p$1"; }  # the switch-side end of HOST's veth pair

namespace_exists() {
  ip netns list | awk '{print $1}' | grep -qxF -- "$1"
}

namespaces_of() {
  {
    ip netns list | awk '{print $1}'
    ls "$MOUNTS" 2>/dev/null || true
  } | grep -E "^$1-[A-Za-z0-9]+$" | sort -u || true
}

# Mount namespaces are kept by bind mounts of their files, which must not sit on a shared mount.
prepare_mounts() {
  mkdir -p "$MOUNTS"
  if ! mountpoint -q "$MOUNTS"; then
    mount --bind "$MOUNTS" "$MOUNTS"
  fi
  mount --make-private "$MOUNTS"
}

# A mount namespace for host namespace $1 in which /dev/shm is a tmpfs of its own. Mounts made
# outside later still show inside (slave propagation); nothing made inside shows outside.
make_mounts() {
  local file=$MOUNTS/$1
  touch "$file"
  unshare --mount="$file" --propagation slave \
    mount -t tmpfs -o mode=1777,size=50% "shm-$1" /dev/shm
}

remove_mounts() {
  local file=$MOUNTS/$1
  [[ -e $file ]] || return 0
  umount -l "$file" 2>/dev/null || true
  rm -f "$file"
}

need_root() {
  [[ $(id -u) -eq 0 ]] || die "must run as root (network namespaces)"
  command -v ip >/dev/null || die "the ip command (iproute2) is missing"
  command -v unshare >/dev/null && command -v nsenter >/dev/null ||
    die "unshare and nsenter (util-linux) are missing"
}

# Kills every process in namespace $1 and deletes it; quiet when it does not exist.
remove_namespace() {
  local ns=$1 pids tries
  if ! namespace_exists "$ns"; then
    remove_mounts "$ns"
    return 0
  fi
  for tries in $(seq 1 100); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -n $pids ]] || break
    # shellcheck disable=SC2086  # one pid per word
    kill -KILL $pids 2>/dev/null || true
    sleep 0.05
  done
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [[ -z $pids ]] || echo "test-hosts.sh: processes $pids of $ns did not end" >&2
  remove_mounts "$ns"
  if ! ip netns delete "$ns" 2>/dev/null && namespace_exists "$ns"; then
    die "could not delete namespace $ns"
  fi
}

cmd_down() {
  local prefix=$1 ns
  check_prefix "$prefix"
  need_root
  # Hosts first, the switch last: a host's veth pair goes with its namespace.
  for ns in $(namespaces_of "$prefix" | grep -vxF "$(switch_ns "$prefix")"); do
    remove_namespace "$ns"
  done
  remove_namespace "$(switch_ns "$prefix")"
}

undo_up() {
  local status=$?
  cmd_down "$UP_PREFIX" >/dev/null 2>&1 || true
  echo "test-hosts.sh: up $UP_PREFIX failed; nothing left behind" >&2
  exit "$status"
}

cmd_up() {
  local private_shm=1
  if [[ ${1:-} == --share-shm ]]; then
    private_shm=0
    shift
  fi
  [[ $# -ge 1 ]] || usage
  local prefix=$1
  shift
  check_prefix "$prefix"
  [[ $# -ge 1 ]] || die "up needs at least one host name"
  [[ $# -le 254 ]] || die "at most 254 hosts (one /24)"
  local host seen=" "
  for host in "$@"; do
    check_host "$host"
    [[ $seen != *" $host "* ]] || die "host '$host' is named twice"
    seen+="$host "
  done
  need_root
  [[ -z $(namespaces_of "$prefix") ]] ||
    die "namespaces of prefix '$prefix' exist already: $(namespaces_of "$prefix" | tr '\n' ' ')"

  # From here on, a failure (or a signal) takes down whatever was made.
  UP_PREFIX=$prefix
  trap undo_up EXIT
  trap 'exit 130' INT TERM
  local sw ns n=0 lines=()
  [[ $private_shm -eq 0 ]] || prepare_mounts
  sw=$(switch_ns "$prefix")
  ip netns add "$sw"
  ip -n "$sw" link set lo up
  ip -n "$sw" link add "$BRIDGE" type bridge
  ip -n "$sw" link set "$BRIDGE" up
  for host in "$@"; do
    n=$((n + 1))
    ns=$(host_ns "$prefix" "$host")
    ip netns add "$ns"
    [[ $private_shm -eq 0 ]] || make_mounts "$ns"
    ip -n "$ns" link set lo up
    # Made inside the host's namespace, the peer moved straight to the switch's.
    ip -n "$ns" link add eth0 type veth peer name "$(port_of "$host")" netns "$sw"
    ip -n "$ns" addr add "$SUBNET.$n/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$sw" link set "$(port_of "$host")" master "$BRIDGE"
    ip -n "$sw" link set "$(port_of "$host")" up
    lines+=("$host $ns $SUBNET.$n")
  done
  trap - EXIT INT TERM
  printf '%s\n' "${lines[@]}"
}

cmd_link() {
  local prefix=$1 host=$2 state=$3
  check_prefix "$prefix"
  check_host "$host"
  [[ $state == up || $state == down ]] || die "link state must be up or down, not '$state'"
  need_root
  namespace_exists "$(host_ns "$prefix" "$host")" || die "no host '$host' under prefix '$prefix'"
  ip -n "$(switch_ns "$prefix")" link set "$(port_of "$host")" "$state"
}

cmd_remove() {
  local prefix=$1 host=$2
  check_prefix "$prefix"
  check_host "$host"
  need_root
  namespace_exists "$(host_ns "$prefix" "$host")" || die "no host '$host' under prefix '$prefix'"
  remove_namespace "$(host_ns "$prefix" "$host")"
}

[[ $# -ge 1 ]] || usage
command=$1
shift
case $command in
  up) [[ $# -ge 1 ]] || usage; cmd_up "$@" ;;
  link) [[ $# -eq 3 ]] || usage; cmd_link "$@" ;;
  remove) [[ $# -eq 2 ]] || usage; cmd_remove "$@" ;;
  down) [[ $# -eq 1 ]] || usage; cmd_down "$@" ;;
  *) usage ;;
esac
