#include "store/file_stamp.h"

#include "platform/file_info.h"

#include <algorithm>
#include <chrono>

namespace corvanel::store {
namespace {

constexpr std::int64_t kUntrustedChangeNs = 2'000'000'000;

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  auto info = platform::file_info(path);
  if (!info) return {};
  return {true, info->device, info->inode, info->size, info->modified_ns, info->changed_ns};
}

std::int64_t stamp_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool stamp_settled(const FileStamp& stamp, std::int64_t read_start_ns) {
  return !stamp.exists || std::max(stamp.modified_ns, stamp.changed_ns) <= read_start_ns - kUntrustedChangeNs;
}

}  // namespace corvanel::store
