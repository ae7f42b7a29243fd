#!/usr/bin/env bash
# Every program a bench/*.sh script starts from the build folder ($build_dir/src/X,
# $build/bench/X, or a `--target X` it builds) is listed in bench/script_programs, which
# scripts/bench builds before it runs the scripts; and scripts/bench reads that list.
set -euo pipefail
root="${1:?usage: bench_script_programs.sh <source folder>}"
list="$root/bench/script_programs"
[ -f "$list" ] || { echo "missing $list"; exit 1; }
listed=" $(sed -e 's/#.*//' "$list" | tr -s '[:space:]' ' ') "
grep -q 'bench/script_programs' "$root/scripts/bench" || { echo "scripts/bench does not build bench/script_programs"; exit 1; }
failed=0
for script in "$root"/bench/*.sh; do
  started=$( { grep -oE '\$\{?(build|build_dir)\}?/(src|bench|tests)/[A-Za-z0-9_]+' "$script" | sed 's|.*/||' || true
               grep -oE -- '--target( [A-Za-z0-9_]+)+' "$script" | sed 's/^--target//' | tr ' ' '\n' || true; } |
             sed '/^$/d' | sort -u)
  for program in $started; do
    if [[ "$listed" != *" $program "* ]]; then
      echo "$(basename "$script") starts $program, which bench/script_programs does not list"
      failed=1
    fi
  done
done
exit $failed
