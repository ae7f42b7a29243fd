# Shared settings for the build scripts (sourced, not run).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${CORVANEL_BUILD_DIR:-$root/build}"
# A clone elsewhere on the same machine reuses the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs="${CORVANEL_JOBS:-$(nproc)}"
