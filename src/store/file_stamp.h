#pragma once
// What tells a file changed from the one seen before, for what is kept between reads: which
// file it is (device and inode), its size, and its modification and change times. A missing
// file has the stamp of absence, so that its coming is seen too.
//
// A file system's times are only as fine as its clock's tick (a few milliseconds on a local
// Linux file system, up to two seconds on others): a file changed this close to a read may be
// changed again with the same stamp, so what was read from it then is not to be kept
// (`stamp_settled`).
#include "platform/file_times.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corvanel::store {

struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // How soon after its last change the file's times are sure to move with another change
  // (platform/file_times.h); looked up only for a file changed in the last two seconds.
  // Not part of what tells one file state from another.
  std::int64_t settle_ns = platform::kCoarsestFileTimeNs;
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
  }
};

// The file's stamp now; a name that cannot be looked at is stamped as absent.
FileStamp file_stamp(const std::filesystem::path& path);

// The wall clock, in nanoseconds since 1970.
std::int64_t stamp_clock_ns();
// Replaces the clock `stamp_clock_ns` reads, for tests that must stand before or after a
// file's settling however fast the machine is; an empty function restores the wall clock.
void set_stamp_clock_for_testing(std::function<std::int64_t()> clock);

// Whether the file (when it exists) last changed long enough before `read_start_ns` that a
// later change must give it another stamp: its `settle_ns` before, or two seconds for times
// kept to whole seconds.
bool stamp_settled(const FileStamp& stamp, std::int64_t read_start_ns);
// Whether what was read from the file since `read_start_ns`, when it was stamped `before`, may
// be kept under that stamp: the file still has it, and it had settled by then.
bool stamp_holds_settled(const std::filesystem::path& path, const FileStamp& before, std::int64_t read_start_ns);
// The wall-clock time (as `stamp_clock_ns`) from which `stamp_settled` holds for a file that
// still has this stamp.
std::int64_t stamp_settles_at_ns(const FileStamp& stamp);

// A 64-bit digest of a text, fast enough to check a file of tens of megabytes per use: with the
// length, what tells a kept file's text from the one read now while its stamp cannot be trusted.
std::uint64_t text_digest(std::string_view text);

}  // namespace corvanel::store
