#include "platform/file_info.h"
#include "platform/files.h"
#include "platform/folders.h"

#include "support/temp_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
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
  EXPECT_TRUE(sync_folder(dir / "d").has_value());
  EXPECT_FALSE(sync_folder(dir / "missing").has_value());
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

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without HOME the home folder comes from the password database (see folders_test.cpp).
TEST(Folders, DefaultDataFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> want;
  } cases[] = {
      {"/xdg", "/home/u", fs::path("/xdg/corvanel")},
      {nullptr, "/home/u", fs::path("/home/u/.local/share/corvanel")},
      {"", "/home/u", fs::path("/home/u/.local/share/corvanel")},
      {"relative", "/home/u", fs::path("/home/u/.local/share/corvanel")},
      {"/xdg", nullptr, fs::path("/xdg/corvanel")},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(data_folder_default(), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace corvanel::platform
