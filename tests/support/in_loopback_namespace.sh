#!/bin/sh
# Runs a test program in a network namespace of its own whose only interface is loopback, so
# that a real peer program it starts can reach 127.0.0.1 and nothing else. Exits 77 (skipped)
# where the system grants no unprivileged network namespace or lacks ip(8).
if ! command -v ip >/dev/null 2>&1 || ! unshare -rn true 2>/dev/null; then
  echo "no unprivileged network namespace (or no ip) on this machine: skipped"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && CORVANEL_LOOPBACK_NAMESPACE=1 exec "$@"' sh "$@"
