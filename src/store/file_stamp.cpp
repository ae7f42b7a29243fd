/*
 * Stamps a file with its identity, size and times, and judges from those times whether what was
 * read under a stamp may be kept. A caller takes the stamp and the clock before it reads and asks
 * `stamp_holds_settled` afterwards, which stamps the file a second time. The clock can be replaced
 * by tests. The text digest stands apart and touches neither files nor clock.
 */
#include "store/file_stamp.h"

#include "platform/file_info.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

namespace corvanel::store {
namespace {

constexpr std::int64_t kStampSecondNs = 1'000'000'000;

// Lets the usual path skip the mutex. It is only a hint: the function itself is looked at again
// under the lock, since it may have been emptied in between.
std::atomic<bool> stamp_clock_overridden{false};
std::mutex stamp_clock_mutex;
std::function<std::int64_t()> stamp_clock_override;  // under stamp_clock_mutex

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  auto info = platform::file_info(path);
  if (!info) return {};
  // `settle_ns` keeps its default, the coarsest span, unless the lookup below runs, so a skipped
  // lookup can only lengthen the wait.
  FileStamp stamp{true, info->device, info->inode, info->size, info->modified_ns, info->changed_ns};
  // A change older than the coarsest span is settled by any file system's measure.
  if (std::max(stamp.modified_ns, stamp.changed_ns) > stamp_clock_ns() - platform::kCoarsestFileTimeNs) {
    stamp.settle_ns = platform::file_time_settle_ns(path);
  }
  return stamp;
}

std::int64_t stamp_clock_ns() {
  if (stamp_clock_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(stamp_clock_mutex);
    // Runs with the mutex held, so a test clock that calls `set_stamp_clock_for_testing` would
    // deadlock.
    if (stamp_clock_override) return stamp_clock_override();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_stamp_clock_for_testing(std::function<std::int64_t()> clock) {
  std::lock_guard lock(stamp_clock_mutex);
  stamp_clock_override = std::move(clock);
  stamp_clock_overridden.store(static_cast<bool>(stamp_clock_override), std::memory_order_release);
}

bool stamp_settled(const FileStamp& stamp, std::int64_t read_start_ns) {
  return !stamp.exists || stamp_settles_at_ns(stamp) <= read_start_ns;
}

bool stamp_holds_settled(const std::filesystem::path& path, const FileStamp& before, std::int64_t read_start_ns) {
  return stamp_settled(before, read_start_ns) && file_stamp(path) == before;
}

std::int64_t stamp_settles_at_ns(const FileStamp& stamp) {
  // Times with no part below the second come from a file system that keeps no finer part.
  const bool whole_seconds = stamp.modified_ns % kStampSecondNs == 0 && stamp.changed_ns % kStampSecondNs == 0;
  // Both times must be whole seconds for the longer span. With a coarsest span of two seconds, a
  // last change at exactly 10 s settles at 12 s; one at 10.25 s with a `settle_ns` of 10 ms
  // settles at 10.26 s.
  const std::int64_t span = whole_seconds ? platform::kCoarsestFileTimeNs : stamp.settle_ns;
  return std::max(stamp.modified_ns, stamp.changed_ns) + span;
}

std::uint64_t text_digest(std::string_view text) {
  // Four independent lanes over 32-byte stripes, then a final avalanche (the shape of xxHash64).
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL, k2 = 0xC2B2AE3D27D4EB4FULL, k3 = 0x165667B19E3779F9ULL;
  auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto load = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto mix = [&](std::uint64_t acc, std::uint64_t v) { return rotl(acc + v * k2, 31) * k1; };
  const char* p = text.data();
  const char* const end = p + text.size();
  std::uint64_t a = k1 + k2, b = k2, c = 0, d = 0 - k1;
  for (; end - p >= 32; p += 32) {
    a = mix(a, load(p));
    b = mix(b, load(p + 8));
    c = mix(c, load(p + 16));
    d = mix(d, load(p + 24));
  }
  std::uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18);
  for (const std::uint64_t lane : {a, b, c, d}) h = (h ^ mix(0, lane)) * k1 + k3;
  h += text.size();
  // A text of 45 bytes passes as one 32-byte stripe, one 8-byte word and five single bytes.
  for (; end - p >= 8; p += 8) h = rotl(h ^ mix(0, load(p)), 27) * k1 + k3;
  for (; p < end; ++p) h = rotl(h ^ (static_cast<unsigned char>(*p) * k3), 11) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  h ^= h >> 32;
  return h;
}

}  // namespace corvanel::store
