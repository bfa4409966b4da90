#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so tests that need the
# console's fixed port 127.0.0.1:7002 neither collide with each other nor with a console that
# runs on this machine. Without the rights to make one, runs the command as it is (callers then
# serialise such tests themselves).
set -euo pipefail
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n -- bash -c 'ip link set lo up 2>/dev/null || true; exec "$@"' in-netns "$@"
fi
exec "$@"
