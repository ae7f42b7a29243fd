#pragma once
// How fine the modification and change times are that a file system gives its files. A file
// changed again within that span of its last change may keep the times it had, so a reader
// that tells changes by them must not trust times younger than this.
#include <cstdint>
#include <filesystem>

namespace corvanel::platform {

// The coarsest span, two seconds: what a file system this layer does not know (a networked
// one, one reached through another layer, FAT's two-second times) is taken to have.
inline constexpr std::int64_t kCoarsestFileTimeNs = 2'000'000'000;

// How long after a file's last change (nanoseconds) any further change of it is sure to give
// it later times, for the file system that holds `path`. On Linux a local file system (ext2-4,
// XFS, Btrfs, F2FS, tmpfs) stamps a change with the kernel's coarse wall clock, which lags the
// fine one by less than a tick: a few of its ticks. Anything else, a path that cannot be looked
// at, and every other platform: kCoarsestFileTimeNs. Times cut to whole seconds (ext2-4 with
// small inodes keep no finer part) are the caller's to tell by their zero nanoseconds.
std::int64_t file_time_settle_ns(const std::filesystem::path& path);

}  // namespace corvanel::platform
