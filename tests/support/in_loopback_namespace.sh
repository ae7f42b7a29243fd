#!/bin/sh
# Runs a test program in a network namespace of its own whose only interface is loopback, so
# that a real peer program it starts can reach 127.0.0.1 and nothing else. Where the system
# grants no unprivileged network namespace or lacks ip(8) (iproute2, which scripts/deps
# installs), the tests are skipped (exit 77) on a machine of one's own and fail in CI (CI set,
# and not to "false" or "0"), as every test does that lacks a program or a session.
if ! command -v ip >/dev/null 2>&1 || ! unshare -rn true 2>/dev/null; then
  case "${CI:-}" in
    "" | false | 0)
      echo "no unprivileged network namespace (or no ip) on this machine: skipped"
      exit 77
      ;;
  esac
  echo "no unprivileged network namespace (or no ip) on this machine: failed, since CI is set"
  exit 1
fi
exec unshare -rn sh -c 'ip link set lo up && CORVANEL_LOOPBACK_NAMESPACE=1 exec "$@"' sh "$@"
