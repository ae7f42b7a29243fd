/*
 * Checks how an update package becomes the program folder: entry names are judged, the ZIP is
 * unpacked into a folder beside the program, and that folder is swapped in while the old one is
 * set aside. The ZIP files are written by write_zip, which cleans neither names nor modes, so
 * hostile entries reach the unpacker as stated. Refusals are checked by their exact text and by
 * what is left on disk.
 */
#include "shell/updater/package.h"

#include "shell/updater/release_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <vector>

namespace corvanel::shell::updater {
namespace {

using testing::write_zip;
using testing::ZipEntry;

TEST(PackageEntryNames, StayInsideTheFolder) {
  for (std::string name : {"corvanel", "ui-dist/index.html", "lib/", "a/b/c.txt"}) EXPECT_TRUE(is_confined_entry_name(name)) << name;
  // The form of the name is judged, not just where it leads: "a/./b" would stay inside and is
  // still refused. "a/../../up" goes into `a`, back out, then one level too high.
  for (std::string name : {"", "/etc/passwd", "../up", "a/../../up", "a//b", "./a", "a\\b", "a/./b", "/"})
    EXPECT_FALSE(is_confined_entry_name(name)) << name;
}

TEST(PackageUnpack, UnpacksTheProgramFolderAndSwapsItIn) {
  testing::TempDir dir;
  const auto program = dir.path() / "corvanel";
  // The swap needs an existing folder to move aside; its version.txt later tells the old folder
  // from the new one.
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
  // The mode stored in the ZIP must survive unpacking, or the new program could not be started.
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
  // The limits are the number of entries, then the unpacked bytes. "too big" has one entry of 5000
  // bytes against 4096, and "too many" has three one-byte entries against two, so each breaks just
  // one limit. "escape" and "link" begin with a good entry, so anything unpacked before the
  // refusal has to be cleared too.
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
  // From the folder out-escape, "../escaped.txt" would land exactly here.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escaped.txt"));
  // Starts with the bytes of a ZIP entry header but has no directory of entries, so looking at the
  // first bytes is not enough.
  testing::write_file(dir.path() / "broken.zip", "PK\x03\x04 not really");
  EXPECT_EQ(unpack_package(dir.path() / "broken.zip", dir.path() / "out-broken").error(),
            "the package is not a readable ZIP file");
}

}  // namespace
}  // namespace corvanel::shell::updater
