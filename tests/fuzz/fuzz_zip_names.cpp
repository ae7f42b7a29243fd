// The ZIP writer on any entry names and contents. The input is entries separated by "\n--\n",
// each a name, a line feed and the content. The same entries always give the same bytes, every
// name the archive holds is flagged UTF-8, and libzip, checking the archive's consistency, reads
// back every name and content unchanged and in order. The input's names are first made as the
// exports make theirs: UTF-8 (ill-formed bytes repaired), since libzip reads an unflagged name
// as CP437, where two names distinct as bytes can become one and the archive is refused; a
// control character (other than tab and carriage return) replaced, as libzip takes a name
// holding one for CP437 and refuses it under the UTF-8 flag (Python's zipfile and unzip take
// it; the exports keep control characters out of names); and a repeated name left out (libzip
// refuses an archive that names one entry twice, so the exports give unique names).
#include "base/unicode.h"
#include "base/zip_writer.h"
#include "fuzz/fuzz_check.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

using namespace corvanel;

namespace {

std::uint32_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Every central directory entry carries the UTF-8 name flag (bit 11). The writer adds no
// archive comment, so the end record is the last 22 bytes; a ZIP64 archive is not walked.
void require_utf8_flags(std::string_view archive, std::size_t count) {
  FUZZ_REQUIRE(archive.size() >= 22);
  const std::size_t end = archive.size() - 22;
  FUZZ_REQUIRE(read_le(archive, end, 4) == 0x06054b50u);
  std::size_t at = read_le(archive, end + 16, 4);
  if (at == 0xFFFFFFFFu || read_le(archive, end + 10, 2) == 0xFFFFu) return;
  for (std::size_t i = 0; i < count; ++i) {
    FUZZ_REQUIRE(at + 46 <= end && read_le(archive, at, 4) == 0x02014b50u);
    FUZZ_REQUIRE((read_le(archive, at + 8, 2) & 0x0800u) != 0);
    at += 46 + read_le(archive, at + 28, 2) + read_le(archive, at + 30, 2) + read_le(archive, at + 32, 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<base::ZipEntry> entries;
  std::set<std::string> names;
  for (std::string_view piece : fuzz::split_input(fuzz::as_text(data, size), "\n--\n")) {
    std::size_t line_end = piece.find('\n');
    base::ZipEntry entry;
    entry.name = base::repair_utf8(piece.substr(0, line_end));
    for (char& c : entry.name) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') c = '_';
    }
    if (line_end != std::string_view::npos) entry.data = std::string(piece.substr(line_end + 1));
    if (!names.insert(entry.name).second) continue;
    entries.push_back(std::move(entry));
  }
  auto archive = base::write_zip_archive(entries);
  FUZZ_REQUIRE(archive.has_value());
  auto again = base::write_zip_archive(entries);
  FUZZ_REQUIRE(again.has_value() && *again == *archive);
  require_utf8_flags(*archive, entries.size());

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive->data(), archive->size(), 0, &error);
  FUZZ_REQUIRE(source != nullptr);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (zip == nullptr) {
    std::fprintf(stderr, "libzip: %s\n", zip_error_strerror(&error));
    zip_source_free(source);
  }
  FUZZ_REQUIRE(zip != nullptr);
  std::unique_ptr<zip_t, decltype(&zip_discard)> open(zip, &zip_discard);
  FUZZ_REQUIRE(zip_get_num_entries(zip, 0) == static_cast<zip_int64_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const char* name = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
    FUZZ_REQUIRE(name != nullptr);
    FUZZ_REQUIRE(std::string_view(name) == entries[i].name);
    zip_stat_t stat;
    FUZZ_REQUIRE(zip_stat_index(zip, i, 0, &stat) == 0);
    FUZZ_REQUIRE(stat.size == entries[i].data.size());
    zip_file_t* file = zip_fopen_index(zip, i, 0);
    FUZZ_REQUIRE(file != nullptr);
    std::string content(entries[i].data.size() + 1, '\0');
    zip_int64_t n = zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    FUZZ_REQUIRE(n == static_cast<zip_int64_t>(entries[i].data.size()));
    content.resize(static_cast<std::size_t>(n));
    FUZZ_REQUIRE(content == entries[i].data);
  }
  return 0;
}
