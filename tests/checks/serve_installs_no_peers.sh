#!/usr/bin/env bash
# scripts/serve installs only what serving needs: on a tree without the tests' npm peers it
# never runs npm, while scripts/deps alone (as scripts/test and scripts/bench run it) installs
# them. Run on a copy of the scripts, with dpkg-query, npm and cmake replaced by stand-ins that
# record their calls, so that nothing is installed or built.
set -euo pipefail
root="${1:?usage: serve_installs_no_peers.sh <source folder>}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/tests/peers" "$work/bin" "$work/tree/build/src"
cp -r "$root/scripts" "$work/tree/"
cp "$root/tests/peers/package.json" "$root/tests/peers/package-lock.json" "$work/tree/tests/peers/"
calls="$work/calls"
: >"$calls"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "npm $*" >>"%s"\n' "$calls" >"$work/bin/npm"
printf '#!/bin/sh\necho "cmake $*" >>"%s"\n' "$calls" >"$work/bin/cmake"
printf '#!/bin/sh\necho "corvanel_serve $*" >>"%s"\n' "$calls" >"$work/tree/build/src/corvanel_serve"
chmod +x "$work/bin/"* "$work/tree/build/src/corvanel_serve"
export PATH="$work/bin:$PATH"
unset CORVANEL_BUILD_DIR

"$work/tree/scripts/serve" --port 8700 >/dev/null
if grep -q '^npm' "$calls"; then
  echo "scripts/serve ran npm:"; cat "$calls"; exit 1
fi
grep -q '^cmake --build .* --target corvanel_serve' "$calls" || { echo "scripts/serve built no server:"; cat "$calls"; exit 1; }
grep -q '^corvanel_serve --port 8700' "$calls" || { echo "scripts/serve started no server:"; cat "$calls"; exit 1; }

: >"$calls"
"$work/tree/scripts/deps" >/dev/null
grep -q '^npm ci' "$calls" || { echo "scripts/deps did not install the peers:"; cat "$calls"; exit 1; }
