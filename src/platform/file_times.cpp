#include "platform/file_times.h"

#if defined(__linux__)
#include <sys/vfs.h>
#include <time.h>
#endif

namespace corvanel::platform {

#if defined(__linux__)
namespace {

// statfs f_type values of the local file systems whose times are the coarse clock's, kept to
// the nanosecond (or to the second, which the caller tells apart).
constexpr std::uint32_t kExtMagic = 0xEF53;  // ext2, ext3, ext4
constexpr std::uint32_t kXfsMagic = 0x58465342;
constexpr std::uint32_t kBtrfsMagic = 0x9123683E;
constexpr std::uint32_t kF2fsMagic = 0xF2F52010;
constexpr std::uint32_t kTmpfsMagic = 0x01021994;

bool stamps_with_coarse_clock(std::uint32_t type) {
  switch (type) {
    case kExtMagic:
    case kXfsMagic:
    case kBtrfsMagic:
    case kF2fsMagic:
    case kTmpfsMagic:
      return true;
    default:
      return false;
  }
}

// One tick of the coarse wall clock; read once, it does not change while the system runs.
std::int64_t coarse_tick_ns() {
  static const std::int64_t tick = [] {
    timespec resolution{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return kCoarsestFileTimeNs;
    const std::int64_t ns = static_cast<std::int64_t>(resolution.tv_sec) * 1'000'000'000 + resolution.tv_nsec;
    return ns > 0 ? ns : kCoarsestFileTimeNs;
  }();
  return tick;
}

}  // namespace

std::int64_t file_time_settle_ns(const std::filesystem::path& path) {
  struct statfs info{};
  if (::statfs(path.c_str(), &info) != 0) return kCoarsestFileTimeNs;
  if (!stamps_with_coarse_clock(static_cast<std::uint32_t>(info.f_type))) return kCoarsestFileTimeNs;
  // A change is stamped with the coarse clock, at most one tick behind the fine one; the other
  // ticks are margin (the clock read around the stamp, the kernel's own update of the clock).
  const std::int64_t tick = coarse_tick_ns();
  return tick >= kCoarsestFileTimeNs / 3 ? kCoarsestFileTimeNs : 3 * tick;
}

#else

std::int64_t file_time_settle_ns(const std::filesystem::path&) { return kCoarsestFileTimeNs; }

#endif

}  // namespace corvanel::platform
