# Shared settings for the build scripts (sourced, not run).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${CORVANEL_BUILD_DIR:-$root/build}"
# A clone elsewhere on the same machine reuses the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# One job per processor, as many as the memory holds: the heaviest units peak near 1.5 GB.
mem_jobs=$(( $(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / (1750 * 1024) ))
jobs=$(nproc)
[ "$mem_jobs" -ge 1 ] && [ "$mem_jobs" -lt "$jobs" ] && jobs=$mem_jobs
jobs="${CORVANEL_JOBS:-$jobs}"
# Most tests wait (on child programs, peers, deadlines) more than they compute, so CTest runs
# twice as many at once as the build compiles: on two cores the suite took 160 s instead of
# 260-284 s, every test passing. CORVANEL_TEST_JOBS overrides it.
test_jobs="${CORVANEL_TEST_JOBS:-$(( jobs * 2 ))}"
