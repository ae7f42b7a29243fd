#include "shell/updater/package.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <vector>

namespace corvanel::shell::updater {
namespace {

struct ZipEntry {
  std::string name;
  std::string content;
  std::uint32_t mode = S_IFREG | 0644;  // a folder entry's name ends in "/"
};

// A package written with libzip, entries as given (names not cleaned, modes as stated).
void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.name.ends_with("/")) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     entry.mode << 16);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

TEST(PackageEntryNames, StayInsideTheFolder) {
  for (std::string name : {"corvanel", "ui-dist/index.html", "lib/", "a/b/c.txt"}) EXPECT_TRUE(is_confined_entry_name(name)) << name;
  for (std::string name : {"", "/etc/passwd", "../up", "a/../../up", "a//b", "./a", "a\\b", "a/./b", "/"})
    EXPECT_FALSE(is_confined_entry_name(name)) << name;
}

TEST(PackageUnpack, UnpacksTheProgramFolderAndSwapsItIn) {
  testing::TempDir dir;
  const auto program = dir.path() / "corvanel";
  std::filesystem::create_directories(program);
  testing::write_file(program / "version.txt", "1.0.1");
  const auto zip = dir.path() / "update.zip";
  write_zip(zip, {{"ui-dist/", "", S_IFDIR | 0755},
                  {"ui-dist/index.html", "<html>new</html>"},
                  {"corvanel", "#!/bin/sh\n", S_IFREG | 0755},
                  {"version.txt", "1.0.2"}});
  auto unpacked = unpack_package(zip, dir.path() / ".corvanel-update");
  ASSERT_TRUE(unpacked) << unpacked.error();
  ASSERT_TRUE(swap_in_program_folder(*unpacked, program));
  EXPECT_EQ(testing::read_file(program / "version.txt"), "1.0.2");
  EXPECT_EQ(testing::read_file(program / "ui-dist/index.html"), "<html>new</html>");
  EXPECT_NE(std::filesystem::status(program / "corvanel").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_EQ(testing::read_file(dir.path() / "corvanel.old" / "version.txt"), "1.0.1") << "the old folder is kept aside";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".corvanel-update"));
}

TEST(PackageUnpack, RefusesEscapesLinksOversizeAndDamageLeavingNothingBehind) {
  testing::TempDir dir;
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    PackageLimits limits;
    std::string error;
  };
  const Case cases[] = {
      {"escape", {{"ok.txt", "x"}, {"../escaped.txt", "x"}}, {}, "the package holds an entry outside its folder"},
      {"absolute", {{"/tmp/abs.txt", "x"}}, {}, "the package holds an entry outside its folder"},
      {"link", {{"ok.txt", "x"}, {"link", "/etc/passwd", S_IFLNK | 0777}}, {}, "the package holds a link or a special file"},
      {"too big", {{"big.bin", std::string(5000, 'b')}}, {100, 4096}, "the package unpacks to more than its limit"},
      {"too many", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {2, 4096}, "the package has too many entries"},
  };
  for (const auto& c : cases) {
    const auto zip = dir.path() / (c.what + ".zip");
    write_zip(zip, c.entries);
    const auto destination = dir.path() / ("out-" + c.what);
    auto unpacked = unpack_package(zip, destination, c.limits);
    ASSERT_FALSE(unpacked) << c.what;
    EXPECT_EQ(unpacked.error(), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(destination)) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escaped.txt"));
  testing::write_file(dir.path() / "broken.zip", "PK\x03\x04 not really");
  EXPECT_EQ(unpack_package(dir.path() / "broken.zip", dir.path() / "out-broken").error(),
            "the package is not a readable ZIP file");
}

}  // namespace
}  // namespace corvanel::shell::updater
