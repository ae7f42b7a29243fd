#!/bin/sh
# Runs a command inside a private session bus with its own GNOME Keyring, unlocked, in a
# throw-away home folder, so that tests touch no real keychain:
#   sh tests/store/keyring_session.sh <command> [args...]
# Exits 77 when the session bus or the keyring daemon cannot be started here.
set -u
if [ "${1:-}" != "--inside" ]; then
  command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session is not installed" >&2; exit 77; }
  command -v gnome-keyring-daemon >/dev/null 2>&1 || { echo "gnome-keyring-daemon is not installed" >&2; exit 77; }
  home=$(mktemp -d) || exit 77
  # The bus daemon starts activated services with its own environment: set the home first.
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/.cache"
  export HOME XDG_DATA_HOME XDG_RUNTIME_DIR XDG_CACHE_HOME
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  dbus-run-session -- sh "$0" --inside "$@"
  status=$?
  rm -rf "$home"
  exit $status
fi
shift
# Unlocking with a password on standard input creates the login keyring without a prompt.
printf 'corvanel-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
  { echo "gnome-keyring-daemon did not start" >&2; exit 77; }
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 ||
  { echo "gnome-keyring-daemon did not start" >&2; exit 77; }
exec "$@"
