/*
 * Checks ZIP archives from two sides: field by field at the offsets the format prescribes, and by
 * handing the file to unzip and to Python's zipfile, which must be installed as unzip and python3.
 * Small archives reach the ZIP64 forms through lowered limits passed to the detail function. The
 * last test builds the same archive piecewise from a plan and requires the bytes to equal the
 * in-memory result. Offsets in the layout tests are sums of the record sizes 30 (local header), 46
 * (central record) and 22 (end record) plus names and data.
 */
#include "base/zip_writer.h"

#include "base/crypto.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace corvanel::base {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

// ZIP numbers are little-endian, so the loop starts with the highest byte: 50 4B 05 06 reads as
// 0x06054B50. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over
// the bits above it, and at() throws on an archive that is too short.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                    (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
}

// A refused archive is recorded as a non-fatal failure and comes back as an empty string, so the
// caller runs on. Tests that expect a refusal call write_zip_archive directly.
std::string zip(std::vector<ZipEntry> entries) {
  auto archive = write_zip_archive(entries);
  EXPECT_TRUE(archive.has_value());
  return archive.value_or("");
}

struct CommandResult {
  // Is -1 when the command could not be started or did not exit by itself, for example when a
  // signal ended it.
  int exit_code;
  std::string output;
};

// The command goes through the shell, which is why callers put paths in quotes. Standard error is
// merged into the output so that a failed assertion can show what the tool complained about.
CommandResult run(const std::string& command) {
  CommandResult result{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
  // The pipe is read to its end before this wait; a child with more output than the pipe holds
  // would otherwise block and not exit.
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// What an outside reader sees: one line per entry, "name<TAB>size<TAB>sha256".
std::string python_listing(const std::filesystem::path& archive) {
  // testzip reads each member and checks its CRC, giving None when all match. Members are read by
  // their info object and not by name, since a lookup by name finds just one of several entries
  // with the same name. Writing encoded bytes to stdout.buffer makes the listing UTF-8 whatever
  // the locale is.
  const std::string script =
      "import hashlib,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "  d=z.read(i)\n"
      "  sys.stdout.buffer.write(('%s\\t%d\\t%s\\n'%(i.filename,len(d),hashlib.sha256(d).hexdigest())).encode())\n";
  const auto script_path = archive.parent_path() / "list.py";
  write_file(script_path, script);
  CommandResult r = run("python3 '" + script_path.string() + "' '" + archive.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

// Must match the script's output byte for byte, order included: an entry "x" with data "y" gives
// the name, a tab, 1, a tab, the hash and a newline.
std::string expected_listing(const std::vector<ZipEntry>& entries) {
  std::string out;
  for (const ZipEntry& e : entries) {
    out += e.name + "\t" + std::to_string(e.data.size()) + "\t" + base::sha256_hex(e.data) + "\n";
  }
  return out;
}

// The entries must be the ones the archive was made from, in the same order. unzip -t checks the
// structure and checksums; the listing then compares names, sizes and contents.
void expect_readers_accept(const std::string& archive_bytes, const std::vector<ZipEntry>& entries) {
  testing::TempDir dir;
  const auto path = dir / "out.zip";
  write_file(path, archive_bytes);
  CommandResult unzip = run("unzip -tq '" + path.string() + "'");
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  EXPECT_EQ(python_listing(path), expected_listing(entries));
}

TEST(ZipWriter, EmptyListIsJustTheEndRecord) {
  const std::string archive = zip({});
  // An end record without a comment is 22 bytes, so this size also proves that nothing comes
  // before it.
  ASSERT_EQ(archive.size(), 22u);
  EXPECT_EQ(u32_at(archive, 0), 0x06054B50u);
  EXPECT_EQ(u16_at(archive, 8), 0);    // entries on this disk
  EXPECT_EQ(u16_at(archive, 10), 0);   // total entries
  EXPECT_EQ(u32_at(archive, 12), 0u);  // central directory size
  EXPECT_EQ(u32_at(archive, 16), 0u);  // central directory offset
}

TEST(ZipWriter, SingleEntryHasTheClassicLayout) {
  const std::string archive = zip({{"session.md", "abc"}});
  // The local header, name and data take 30 + 10 + 3 = 43 bytes, which is where the central
  // directory starts; its single record takes 46 + 10 = 56. Both sums come back in the end record
  // below.
  ASSERT_EQ(archive.size(), 30u + 10 + 3 + 46 + 10 + 22);
  // Local header.
  EXPECT_EQ(u32_at(archive, 0), 0x04034B50u);
  EXPECT_EQ(u16_at(archive, 4), 20);
  EXPECT_EQ(u16_at(archive, 6), 0x0800);
  // Method 0 means stored without compression, so the compressed and uncompressed sizes below are
  // both the 3 bytes of the data.
  EXPECT_EQ(u16_at(archive, 8), 0);
  EXPECT_EQ(u16_at(archive, 10), 0);
  // The date is a constant, (1 << 5) | 1 for month 1 and day 1 of the first year a DOS date can
  // state, so the output does not depend on the clock.
  EXPECT_EQ(u16_at(archive, 12), 0x0021);
  // The CRC-32 of "abc". The central record repeats it at its offset 16, and readers may take it
  // from either place.
  EXPECT_EQ(u32_at(archive, 14), 0x352441C2u);
  EXPECT_EQ(u32_at(archive, 18), 3u);
  EXPECT_EQ(u32_at(archive, 22), 3u);
  EXPECT_EQ(u16_at(archive, 26), 10);
  EXPECT_EQ(u16_at(archive, 28), 0);
  EXPECT_EQ(archive.substr(30, 13), "session.mdabc");
  // Central directory record at 43.
  EXPECT_EQ(u32_at(archive, 43), 0x02014B50u);
  EXPECT_EQ(u16_at(archive, 43 + 4), 0x0314);  // made by Unix, 2.0
  EXPECT_EQ(u16_at(archive, 43 + 6), 20);
  EXPECT_EQ(u16_at(archive, 43 + 8), 0x0800);
  EXPECT_EQ(u32_at(archive, 43 + 16), 0x352441C2u);
  EXPECT_EQ(u16_at(archive, 43 + 30), 0);  // no extra field
  // The upper 16 bits hold the Unix mode, which readers interpret that way because the "made by"
  // field above names Unix as the host system.
  EXPECT_EQ(u32_at(archive, 43 + 38), 0100644u << 16);  // a regular file, rw-r--r--
  EXPECT_EQ(u32_at(archive, 43 + 42), 0u);
  EXPECT_EQ(archive.substr(43 + 46, 10), "session.md");
  // End record.
  const std::size_t end = archive.size() - 22;
  EXPECT_EQ(u32_at(archive, end), 0x06054B50u);
  EXPECT_EQ(u16_at(archive, end + 10), 1);
  EXPECT_EQ(u32_at(archive, end + 12), 56u);
  EXPECT_EQ(u32_at(archive, end + 16), 43u);
}

TEST(ZipWriter, EmptyDataHasZeroChecksumAndNameRightAfterTheHeader) {
  const std::string archive = zip({{"empty.txt", ""}});
  EXPECT_EQ(u32_at(archive, 14), 0u);
  EXPECT_EQ(u32_at(archive, 18), 0u);
  EXPECT_EQ(archive.substr(30, 9), "empty.txt");
  // With no data the central directory follows the name at once: 30 + 9 = 39.
  EXPECT_EQ(u32_at(archive, 39), 0x02014B50u);
}

TEST(ZipWriter, SameInputGivesSameBytesAndNamesAreWrittenAsGiven) {
  // The explicit length of 7 keeps the bytes from the NUL onwards, where a plain literal would
  // end. Two entries share a name on purpose: the writer neither refuses nor renames duplicates.
  const std::vector<ZipEntry> entries = {
      {"session.md", "# notes\n"},
      {"attachments/Übung — 一.pdf", std::string("%PDF\0\x01\xff", 7)},
      {"attachments/dup.txt", "first"},
      {"attachments/dup.txt", "second"},
  };
  const std::string a = zip(entries);
  EXPECT_EQ(a, zip(entries));
  // Every entry has the UTF-8 flag; the non-ASCII name is its UTF-8 bytes.
  EXPECT_NE(a.find("attachments/Übung — 一.pdf"), std::string::npos);
  std::size_t at = 0;
  int locals = 0;
  // Counting signatures works because none of the data contains these four bytes. Stepping over
  // the match keeps the loop from finding the same header again.
  while ((at = a.find("PK\x03\x04", at)) != std::string::npos) {
    EXPECT_EQ(u16_at(a, at + 6), 0x0800);
    ++locals;
    at += 4;
  }
  EXPECT_EQ(locals, 4);
  EXPECT_EQ(u16_at(a, a.size() - 22 + 10), 4);
}

TEST(ZipWriter, ANameThatIsNotUtf8GoesWithoutTheUtf8FlagAndTheArchiveStillOpens) {
  const std::string bad_name = "attachments/bad-\xff\xfe.txt";
  const std::vector<ZipEntry> entries = {{"session.md", "a"}, {bad_name, "b"}};
  const std::string a = zip(entries);
  // Starting at 4 passes the first header's signature at offset 0. The flag belongs to an entry
  // and not to the archive, so the first entry keeps it while the second goes without, in the
  // local header (offset 6) and the central record (offset 8) alike.
  const std::size_t second = a.find("PK\x03\x04", 4);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(u16_at(a, 6), 0x0800);
  EXPECT_EQ(u16_at(a, second + 6), 0);
  const std::size_t central = a.find("PK\x01\x02");
  const std::size_t central_second = a.find("PK\x01\x02", central + 4);
  EXPECT_EQ(u16_at(a, central + 8), 0x0800);
  EXPECT_EQ(u16_at(a, central_second + 8), 0);
  EXPECT_NE(a.find(bad_name), std::string::npos);  // the bytes as given

  testing::TempDir dir;
  const auto path = dir / "out.zip";
  write_file(path, a);
  // Just the number of entries is compared here. Without the UTF-8 flag Python decodes a name in a
  // legacy code page, so its listing would not give the name's original bytes back.
  CommandResult python =
      run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
          "print(len(z.infolist()))' '" + path.string() + "'");
  EXPECT_EQ(python.exit_code, 0) << python.output;
  EXPECT_EQ(python.output, "2\n");
}

TEST(ZipWriter, OutsideReadersAcceptTheArchive) {
  // More than 65,535 bytes, mostly NULs and with an ending that is not UTF-8, so a 16-bit size or
  // any handling of the data as text would show.
  std::string binary(70000, '\0');
  binary += "\xff\xfe";
  const std::vector<ZipEntry> entries = {
      {"session.tex", "\\documentclass{article}\n"},
      {"figures/figure-1.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"attachments/Übung.txt", "ü"},
      {"attachments/empty", ""},
      {"attachments/binary.bin", binary},
  };
  expect_readers_accept(zip(entries), entries);
}

TEST(ZipWriter, MoreThan65535EntriesGetZip64EndRecords) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 70000; ++i) entries.push_back({"f/" + std::to_string(i), std::to_string(i * 7)});
  const std::string archive = zip(entries);
  const std::size_t end = archive.size() - 22;
  // 70,000 does not fit the 16-bit count, so the field holds its maximum as a marker, and the
  // locator, 20 bytes long, leads readers to the ZIP64 end record with the real number.
  EXPECT_EQ(u16_at(archive, end + 10), 0xFFFF);
  EXPECT_EQ(u32_at(archive, end - 20), 0x07064B50u);  // ZIP64 locator right before the end record
  expect_readers_accept(archive, entries);
}

TEST(ZipWriter, ExactlyTheClassicEntryCountStillSwitchesToZip64) {
  // 65,535 is the classic field's "look for ZIP64" marker, so it cannot stand for itself.
  std::vector<ZipEntry> entries(65535, ZipEntry{"x", "y"});
  const std::string archive = zip(entries);
  EXPECT_EQ(u32_at(archive, archive.size() - 42), 0x07064B50u);
  std::vector<ZipEntry> fewer(65534, ZipEntry{"x", "y"});
  const std::string classic = zip(fewer);
  EXPECT_EQ(u16_at(classic, classic.size() - 22 + 10), 65534);
  // 42 is the 22 bytes of the end record plus the 20 of a locator. With one entry fewer the count
  // fits, and these bytes belong to the last central record instead.
  EXPECT_NE(u32_at(classic, classic.size() - 42), 0x07064B50u);
}

TEST(ZipWriter, LargeSizesAndOffsetsGetZip64ExtraFields) {
  // Lowered limits stand in for 4 GiB: every field past them takes the ZIP64 form.
  const std::vector<ZipEntry> entries = {
      {"small", "tiny"},
      {"big", std::string(5000, 'b')},
      {"late", "after the big one"},
  };
  // With the limit at 1000, the 5000 bytes of "big" exceed it as a size, and "late" exceeds it as
  // an offset: 39 for "small", then 30 + 3 + 20 + 5000 for "big", puts its header at 5092.
  auto archive = detail::write_zip_archive(entries, detail::ZipLimits{.max_u32 = 1000, .max_entries = 0xFFFE});
  ASSERT_TRUE(archive.has_value());
  const std::string& a = *archive;
  // "big" (offset 0x27 < limit, size over it) carries both sizes in its local ZIP64 field.
  const std::size_t big = a.find("PK\x03\x04", 1);
  EXPECT_EQ(u16_at(a, big + 4), 45);
  // All ones tell a reader to look in the extra field. That field is 20 bytes: a 2-byte id, a
  // 2-byte length and two 8-byte sizes.
  EXPECT_EQ(u32_at(a, big + 18), 0xFFFFFFFFu);
  EXPECT_EQ(u16_at(a, big + 28), 20);
  expect_readers_accept(a, entries);
}

TEST(ZipWriter, RefusesANameTooLongForAnyZipForm) {
  // The name length is a 16-bit field that ZIP64 does not widen, so 65,536 has no form at all,
  // while 65,535, tested below, still fits.
  auto archive = write_zip_archive(std::vector<ZipEntry>{{std::string(65536, 'n'), "x"}});
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().message, "a zip entry name is longer than 65535 bytes");
  EXPECT_TRUE(write_zip_archive(std::vector<ZipEntry>{{std::string(65535, 'n'), "x"}}).has_value());
}

// The streamed form: headers from the plan, data from elsewhere, the same bytes and length.
TEST(ZipPlan, PiecesAroundTheDataAreTheInMemoryArchive) {
  const std::vector<ZipEntry> entries = {
      {"session.md", "# Title\n"}, {"attachments/\xC3\xA9t\xC3\xA9.txt", std::string(3000, 'e')}, {"empty", ""}};
  const detail::ZipLimits limit_cases[] = {
      {},
      {.max_u32 = 1000, .max_entries = 0xFFFE},  // ZIP64 sizes and offsets
      {.max_u32 = 0xFFFFFFFEu, .max_entries = 2},  // ZIP64 end records for the count alone
  };
  for (const detail::ZipLimits& limits : limit_cases) {
    std::vector<ZipEntryInfo> infos;
    for (const ZipEntry& e : entries) {
      const std::size_t half = e.data.size() / 2;
      // The checksum can be carried on from one chunk to the next: it starts at 0 and each call
      // takes the previous result. For the empty entry both halves are empty and the value stays
      // 0.
      const std::uint32_t crc = zip_crc32(zip_crc32(0, e.data.substr(0, half)), e.data.substr(half));
      infos.push_back({e.name, e.data.size(), crc});
    }
    auto plan = ZipPlan::make(infos, limits);
    ASSERT_TRUE(plan.has_value());
    std::string streamed;
    // The required order is each local header followed by that entry's data, in the order of the
    // infos, and the tail last. The offsets in the tail were worked out from the planned sizes, so
    // a different order or length would make them point elsewhere.
    for (std::size_t i = 0; i < entries.size(); ++i) streamed += plan->local_header(i) + entries[i].data;
    streamed += plan->tail();
    const auto in_memory = detail::write_zip_archive(entries, limits);
    ASSERT_TRUE(in_memory.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch prints the limits of the case and not two
    // whole archives.
    EXPECT_TRUE(streamed == *in_memory) << limits.max_u32 << " " << limits.max_entries;
    // The plan knows the total length from names and sizes alone, before any data has been seen.
    EXPECT_EQ(plan->archive_size(), in_memory->size());
  }
  EXPECT_FALSE(ZipPlan::make({{std::string(65536, 'n'), 1, 0}}).has_value());
}

}  // namespace
}  // namespace corvanel::base
