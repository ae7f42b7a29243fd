#include "base/zip_writer.h"

#include "base/unicode.h"

#include <zlib.h>

namespace corvanel::base {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kVersionClassic = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
// Made on Unix, a regular file readable by all (rw-r--r--). Info-ZIP's unzip translates the
// names of entries made on MS-DOS from the OEM code page even when they are flagged UTF-8, so
// "résumé.txt" came out as "r+®sum+®.txt"; with a Unix origin it also needs the mode, or the
// files are extracted with none.
constexpr std::uint16_t kHostUnix = 3 << 8;
constexpr std::uint32_t kRegularFileMode = 0100644u << 16;
constexpr std::uint16_t kDos1980January1 = 0x0021;
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFFu;
constexpr std::uint16_t kSaturated16 = 0xFFFFu;
constexpr std::size_t kMaxNameBytes = 0xFFFF;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Where an entry overflows the classic fields, and what goes into its ZIP64 extra field.
struct EntryLayout {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool size64 = false;
  bool offset64 = false;

  std::uint16_t version() const { return size64 || offset64 ? kVersionZip64 : kVersionClassic; }
  std::uint32_t size32() const { return size64 ? kSaturated32 : static_cast<std::uint32_t>(size); }
  std::uint32_t offset32() const { return offset64 ? kSaturated32 : static_cast<std::uint32_t>(offset); }
};

EntryLayout layout_of(const ZipEntryInfo& entry, std::uint64_t offset, const detail::ZipLimits& limits) {
  EntryLayout layout;
  layout.offset = offset;
  layout.size = entry.size;
  layout.crc = entry.crc32;
  layout.size64 = layout.size > limits.max_u32;
  layout.offset64 = layout.offset > limits.max_u32;
  return layout;
}

std::uint64_t local_header_size(const EntryLayout& e, const std::string& name) {
  return 30 + name.size() + (e.size64 ? 20 : 0);
}

// The UTF-8 flag only on a name that is UTF-8: readers that trust the flag (libzip, Python's
// zipfile) refuse the whole archive over one name that does not decode. Other names are
// written unchanged without it.
std::uint16_t name_flags(const std::string& name) { return is_valid_utf8(name) ? kFlagUtf8Name : 0; }

void put_local_header(std::string& out, const EntryLayout& e, const std::string& name) {
  put32(out, kLocalSignature);
  put16(out, e.version());
  put16(out, name_flags(name));
  put16(out, 0);  // stored
  put16(out, 0);  // 00:00:00
  put16(out, kDos1980January1);
  put32(out, e.crc);
  put32(out, e.size32());
  put32(out, e.size32());
  put16(out, static_cast<std::uint16_t>(name.size()));
  // The local ZIP64 field carries both sizes whenever it is present.
  put16(out, e.size64 ? 20 : 0);
  out += name;
  if (e.size64) {
    put16(out, kZip64ExtraId);
    put16(out, 16);
    put64(out, e.size);
    put64(out, e.size);
  }
}

void put_central_record(std::string& out, const EntryLayout& e, const std::string& name) {
  // The central ZIP64 field holds only the values whose classic fields are saturated, in the
  // order uncompressed size, compressed size, header offset.
  const std::uint16_t extra_data = static_cast<std::uint16_t>((e.size64 ? 16 : 0) + (e.offset64 ? 8 : 0));
  put32(out, kCentralSignature);
  put16(out, static_cast<std::uint16_t>(kHostUnix | e.version()));  // made by
  put16(out, e.version());
  put16(out, name_flags(name));
  put16(out, 0);
  put16(out, 0);
  put16(out, kDos1980January1);
  put32(out, e.crc);
  put32(out, e.size32());
  put32(out, e.size32());
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, extra_data == 0 ? 0 : static_cast<std::uint16_t>(extra_data + 4));
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, kRegularFileMode);  // external attributes
  put32(out, e.offset32());
  out += name;
  if (extra_data != 0) {
    put16(out, kZip64ExtraId);
    put16(out, extra_data);
    if (e.size64) {
      put64(out, e.size);
      put64(out, e.size);
    }
    if (e.offset64) put64(out, e.offset);
  }
}

// `record_offset`: where this record starts in the archive.
void put_zip64_end(std::string& out, std::uint64_t record_offset, std::uint64_t count, std::uint64_t cd_size,
                   std::uint64_t cd_offset) {
  put32(out, kZip64EndSignature);
  put64(out, 44);  // size of the rest of this record
  put16(out, kVersionZip64);
  put16(out, kVersionZip64);
  put32(out, 0);  // this disk
  put32(out, 0);  // disk of the central directory
  put64(out, count);
  put64(out, count);
  put64(out, cd_size);
  put64(out, cd_offset);
  put32(out, kZip64LocatorSignature);
  put32(out, 0);  // disk of the ZIP64 end record
  put64(out, record_offset);
  put32(out, 1);  // total disks
}

void put_end(std::string& out, std::uint16_t count, std::uint32_t cd_size, std::uint32_t cd_offset) {
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, 0);  // comment length
}

}  // namespace

std::uint32_t zip_crc32(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

std::expected<ZipPlan, ZipError> ZipPlan::make(std::vector<ZipEntryInfo> entries, detail::ZipLimits limits) {
  ZipPlan plan;
  plan.limits_ = limits;
  plan.offsets_.reserve(entries.size());
  std::uint64_t offset = 0;
  std::uint64_t central = 0;
  for (const ZipEntryInfo& entry : entries) {
    if (entry.name.size() > kMaxNameBytes) return std::unexpected(ZipError{"a zip entry name is longer than 65535 bytes"});
    const EntryLayout layout = layout_of(entry, offset, limits);
    plan.offsets_.push_back(offset);
    offset += local_header_size(layout, entry.name) + entry.size;
    const std::uint64_t extra_data = (layout.size64 ? 16 : 0) + (layout.offset64 ? 8 : 0);
    central += 46 + entry.name.size() + (extra_data == 0 ? 0 : extra_data + 4);
  }
  plan.entries_ = std::move(entries);
  plan.central_offset_ = offset;
  plan.central_size_ = central;
  const bool zip64_end = plan.entries_.size() > limits.max_entries || central > limits.max_u32 || offset > limits.max_u32;
  plan.archive_size_ = offset + central + (zip64_end ? 56 + 20 : 0) + 22;
  return plan;
}

std::string ZipPlan::local_header(std::size_t i) const {
  std::string out;
  const EntryLayout layout = layout_of(entries_.at(i), offsets_.at(i), limits_);
  out.reserve(local_header_size(layout, entries_[i].name));
  put_local_header(out, layout, entries_[i].name);
  return out;
}

std::string ZipPlan::tail() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(archive_size_ - central_offset_));
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    put_central_record(out, layout_of(entries_[i], offsets_[i], limits_), entries_[i].name);
  }
  const std::uint64_t count = entries_.size();
  const bool count64 = count > limits_.max_entries;
  const bool cd_size64 = central_size_ > limits_.max_u32;
  const bool cd_offset64 = central_offset_ > limits_.max_u32;
  if (count64 || cd_size64 || cd_offset64) put_zip64_end(out, central_offset_ + central_size_, count, central_size_, central_offset_);
  put_end(out, count64 ? kSaturated16 : static_cast<std::uint16_t>(count),
          cd_size64 ? kSaturated32 : static_cast<std::uint32_t>(central_size_),
          cd_offset64 ? kSaturated32 : static_cast<std::uint32_t>(central_offset_));
  return out;
}

std::expected<std::string, ZipError> write_zip_archive(std::span<const ZipEntry> entries) {
  return detail::write_zip_archive(entries, detail::ZipLimits{});
}

namespace detail {

std::expected<std::string, ZipError> write_zip_archive(std::span<const ZipEntry> entries, ZipLimits limits) {
  std::vector<ZipEntryInfo> infos;
  infos.reserve(entries.size());
  for (const ZipEntry& entry : entries) {
    infos.push_back({entry.name, entry.data.size(), zip_crc32(0, entry.data)});
  }
  auto plan = ZipPlan::make(std::move(infos), limits);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::string archive;
  archive.reserve(static_cast<std::size_t>(plan->archive_size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    archive += plan->local_header(i);
    archive += entries[i].data;
  }
  archive += plan->tail();
  return archive;
}

}  // namespace detail
}  // namespace corvanel::base
