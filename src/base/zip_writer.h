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

// The CRC-32 (as ZIP stores it) of bytes that continue those `crc` was computed over; start
// with 0.
std::uint32_t zip_crc32(std::uint32_t crc, std::string_view bytes);

namespace detail {
// The sizes and counts from which the writer switches a field to ZIP64. Only tests lower
// them, so that the ZIP64 layout can be checked without gigabytes of data.
struct ZipLimits {
  std::uint64_t max_u32 = 0xFFFFFFFEu;
  std::uint64_t max_entries = 0xFFFEu;
};
std::expected<std::string, ZipError> write_zip_archive(std::span<const ZipEntry> entries, ZipLimits limits);
}  // namespace detail

// One entry of a planned archive: its name and what its data will be.
struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

class ZipPlan {
 public:
  // Refuses as write_zip_archive does.
  static std::expected<ZipPlan, ZipError> make(std::vector<ZipEntryInfo> entries, detail::ZipLimits limits = {});

  std::uint64_t archive_size() const { return archive_size_; }
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  // The local header of entry `i`: the bytes just before its data.
  std::string local_header(std::size_t i) const;
  // Everything after the last entry's data: the central directory and the end records.
  std::string tail() const;

 private:
  std::vector<ZipEntryInfo> entries_;
  std::vector<std::uint64_t> offsets_;
  detail::ZipLimits limits_;
  std::uint64_t central_offset_ = 0;
  std::uint64_t central_size_ = 0;
  std::uint64_t archive_size_ = 0;
};

}  // namespace corvanel::base
