#pragma once
// An in-memory ZIP writer for export downloads: every entry stored uncompressed, UTF-8 names
// (flagged as such; a name that is not UTF-8 is written unflagged),
// a fixed date (1980-01-01 00:00), no folder entries, extra fields or comments, so the same
// input always gives the same bytes.
//
// Archives past the classic limits (65,535 entries, an entry, offset or central directory of
// 4 GiB or more) get ZIP64 records only where a field overflows; smaller archives keep the
// classic layout byte for byte. A name longer than 65,535 bytes cannot be written in any
// ZIP form and is refused.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace corvanel::base {

struct ZipEntry {
  std::string name;  // path inside the archive, "/" between folders, written unchanged
  std::string data;  // the content bytes
};

// The one refusal: "a zip entry name is longer than 65535 bytes".
struct ZipError {
  std::string message;
};

std::expected<std::string, ZipError> write_zip_archive(std::span<const ZipEntry> entries);

namespace detail {
// The sizes and counts from which the writer switches a field to ZIP64. Only tests lower
// them, so that the ZIP64 layout can be checked without gigabytes of data.
struct ZipLimits {
  std::uint64_t max_u32 = 0xFFFFFFFEu;
  std::uint64_t max_entries = 0xFFFEu;
};
std::expected<std::string, ZipError> write_zip_archive(std::span<const ZipEntry> entries, ZipLimits limits);
}  // namespace detail

}  // namespace corvanel::base
