#include "platform/file_info.h"
#include "platform/files.h"

#include "support/temp_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

TEST(Files, CreateNewFileRefusesAnyExistingName) {
  testing::TempDir dir;
  auto path = dir / "f";
  auto fd = create_new_file(path, 0600);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ASSERT_EQ(write_some(fd->get(), "abc"), 3u);
  ASSERT_TRUE(sync_file(fd->get()).has_value());
  EXPECT_EQ(fd->close_checked(), 0);
  EXPECT_EQ(read_all(path), "abc");
  EXPECT_EQ(file_info(path)->mode & 0777, 0600u);

  EXPECT_EQ(create_new_file(path, 0600).error(), std::errc::file_exists);
  // A dangling link is not followed: the name is taken.
  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_EQ(create_new_file(dir / "link", 0600).error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(Files, OpenOrCreateKeepsContent) {
  testing::TempDir dir;
  auto path = dir / "lock";
  { std::ofstream(path) << "held"; }
  auto fd = open_or_create_file(path, 0600);
  ASSERT_TRUE(fd.has_value());
  fd->reset();
  EXPECT_EQ(read_all(path), "held");
  EXPECT_TRUE(open_or_create_file(dir / "new", 0600).has_value());
  EXPECT_TRUE(fs::is_regular_file(dir / "new"));
}

TEST(Files, RenameReplacesAndRemoveAndFolders) {
  testing::TempDir dir;
  { std::ofstream(dir / "a") << "new"; }
  { std::ofstream(dir / "b") << "old"; }
  ASSERT_TRUE(rename_replacing_file(dir / "a", dir / "b").has_value());
  EXPECT_EQ(read_all(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(rename_replacing_file(dir / "a", dir / "b").error(), std::errc::no_such_file_or_directory);

  ASSERT_TRUE(remove_file(dir / "b").has_value());
  EXPECT_EQ(remove_file(dir / "b").error(), std::errc::no_such_file_or_directory);

  ASSERT_TRUE(make_folder(dir / "d", 0700).has_value());
  EXPECT_EQ(file_info(dir / "d")->mode & 0777, 0700u);
  EXPECT_EQ(make_folder(dir / "d", 0700).error(), std::errc::file_exists);
}

TEST(Files, OpenRegularForReadingRefusesOtherKinds) {
  testing::TempDir dir;
  { std::ofstream(dir / "f") << "abc"; }
  auto fd = open_regular_for_reading(dir / "f");
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  char buffer[8];
  EXPECT_EQ(read_some(fd->get(), buffer), 3u);
  EXPECT_EQ(std::string_view(buffer, 3), "abc");
  EXPECT_EQ(read_some(fd->get(), buffer), 0u);

  fs::create_directory(dir / "d");
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  EXPECT_EQ(open_regular_for_reading(dir / "d").error(), std::errc::is_a_directory);
  EXPECT_EQ(open_regular_for_reading(dir / "p").error(), std::errc::invalid_argument);  // without waiting for a writer
  EXPECT_EQ(open_regular_for_reading(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(Files, CreateOrTruncateEmptiesButNeverFollowsALink) {
  testing::TempDir dir;
  { std::ofstream(dir / "f") << "old text"; }
  auto fd = create_or_truncate_file(dir / "f", 0600);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ASSERT_EQ(write_some(fd->get(), "new"), 3u);
  fd->reset();
  EXPECT_EQ(read_all(dir / "f"), "new");
  ASSERT_TRUE(create_or_truncate_file(dir / "g", 0600).has_value());
  EXPECT_EQ(file_info(dir / "g")->mode & 0777, 0600u);

  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(create_or_truncate_file(dir / "link", 0600).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_all(dir / "f"), "new");
}

TEST(Files, RenameKeepingTargetNeverReplaces) {
  testing::TempDir dir;
  { std::ofstream(dir / "a") << "a"; }
  { std::ofstream(dir / "b") << "b"; }
  EXPECT_EQ(rename_keeping_target(dir / "a", dir / "b").error(), std::errc::file_exists);
  EXPECT_EQ(read_all(dir / "a"), "a");
  EXPECT_EQ(read_all(dir / "b"), "b");
  ASSERT_TRUE(rename_keeping_target(dir / "a", dir / "c").has_value());
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_all(dir / "c"), "a");
}

TEST(FileInfo, KindsWithAndWithoutFollowingLinks) {
  testing::TempDir dir;
  { std::ofstream(dir / "file") << "12345"; }
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto file = file_info_no_follow(dir / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->is_regular());
  EXPECT_EQ(file->size, 5u);
  EXPECT_FALSE(file->is_special());

  EXPECT_TRUE(file_info_no_follow(dir / "dir")->is_directory());
  EXPECT_TRUE(file_info_no_follow(dir / "link")->is_symlink());
  EXPECT_TRUE(file_info(dir / "link")->is_regular());

  auto fifo = file_info_no_follow(dir / "fifo");
  EXPECT_EQ(fifo->kind, FileKind::fifo);
  EXPECT_TRUE(fifo->is_special());

  auto null_device = file_info("/dev/null");
  EXPECT_EQ(null_device->kind, FileKind::character_device);
  EXPECT_TRUE(null_device->is_special());

  EXPECT_EQ(file_info_no_follow(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(FileInfo, SocketIsSpecialAndDescriptorInfoMatches) {
  testing::TempDir dir;
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  UniqueFd owned(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = (dir / "s").string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(file_info_no_follow(dir / "s")->kind, FileKind::socket);
  EXPECT_TRUE(file_info_no_follow(dir / "s")->is_special());
  EXPECT_EQ(file_info(sock)->kind, FileKind::socket);
}

}  // namespace
}  // namespace corvanel::platform
