/*
 * Compares the path accessors with plain joins, and runs the folder and lock file helpers on a
 * real temporary folder, reading back content and permission bits. Several tests call a helper
 * twice on one path, because a repeat call must succeed and leave what it finds alone. Failures
 * are compared with portable std::errc values.
 */
#include "store/paths.h"

#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvanel::store {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a path that cannot be read gives mode 0, which no test here expects.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type and special bits: a private folder's 040700 becomes 0700.
  return st.st_mode & 0777;
}

// Runs a test body in another working folder and returns to the old one after it.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(DataFolderPaths, EveryAccessorJoinsItsName) {
  const fs::path data = "/srv/data";
  struct Case {
    fs::path got;
    const char* name;
  } cases[] = {
      {settings_json_path(data), "settings.json"},
      {review_json_path(data), "review.json"},
      {chats_dir(data), "chats"},
      {jobs_dir(data), "jobs"},
      {cram_dir(data), "cram"},
      {graph_dir(data), "graph"},
      {attachments_dir(data), "attachments"},
      {openstax_books_path(data), "openstax-books.json"},
      {auth_json_path(data), "auth.json"},
      {chatgpt_credentials_path(data), "chatgpt-credentials.json"},
      {logs_dir(data), "logs"},
      {claude_config_dir(data), "claude-config"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, data / c.name);
  EXPECT_EQ(cli_path(data, "claude"), fs::path("/srv/data/cli/claude"));
  // A trailing slash on the data folder must not change the joined path.
  EXPECT_EQ(chats_dir("/srv/data/"), fs::path("/srv/data/chats"));
}

TEST(EnsureDir, CreatesTheChainAndAcceptsAnExistingFolder) {
  testing::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  { std::ofstream(deep / "keep") << "x"; }
  // The marker file shows that the second call did not recreate the folder.
  EXPECT_TRUE(ensure_dir(deep).has_value());
  EXPECT_EQ(read_all(deep / "keep"), "x");
}

TEST(EnsureDir, FileInTheWayIsTheSystemsError) {
  testing::TempDir dir;
  { std::ofstream(dir / "f") << "x"; }
  EXPECT_EQ(ensure_dir(dir / "f").error(), std::errc::not_a_directory);
  // A file in the middle of the chain gives the same error as one at its end.
  EXPECT_EQ(ensure_dir(dir / "f" / "sub").error(), std::errc::not_a_directory);
}

TEST(OpenFileCreatingParent, CreatesParentsAndKeepsContent) {
  testing::TempDir dir;
  auto path = dir / "x" / "y" / ".serve.lock";
  {
    auto file = open_file_creating_parent(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(::write(file->get(), "pid", 3), 3);
  }
  // The three bytes must survive this second open, so opening must not truncate.
  auto again = open_file_creating_parent(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_all(path), "pid");
  EXPECT_EQ(mode_of(path), 0600u);

  { std::ofstream(dir / "file") << "x"; }
  EXPECT_EQ(open_file_creating_parent(dir / "file" / "a.lock").error(), std::errc::not_a_directory);
}

TEST(OpenFileCreatingParent, BareNameOpensInTheWorkingFolder) {
  testing::TempDir dir;
  // Declared after the temporary folder, so it is destroyed first and the process has left that
  // folder before its cleanup.
  ScopedCwd cwd(dir.path());
  // A bare name has an empty parent path, so there is no parent to create.
  ASSERT_TRUE(open_file_creating_parent("plain.lock").has_value());
  EXPECT_TRUE(fs::is_regular_file(dir / "plain.lock"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CreateDataFolder, NewFolderIsPrivateExistingOneIsLeftAlone) {
  ::umask(022);
  testing::TempDir dir;
  auto data = dir / "home" / "corvanel";
  ASSERT_TRUE(create_data_folder(data).has_value());
  EXPECT_EQ(mode_of(data), 0700u);
  // With the umask at 022, a parent made with default permissions gets 0777 less 022, which is
  // 0755; only the data folder itself is narrowed to 0700.
  EXPECT_EQ(mode_of(dir / "home"), 0755u);
  EXPECT_TRUE(create_data_folder(data).has_value());

  // A trailing slash leaves the path's last component empty, yet the folder named before it must
  // still be the private one.
  ASSERT_TRUE(create_data_folder(dir.path().string() + "/trailing/").has_value());
  EXPECT_EQ(mode_of(dir / "trailing"), 0700u);

  fs::create_directory(dir / "chosen");
  // 0750 is neither the private 0700 nor the default 0755, so a change of mode in either direction
  // would show.
  fs::permissions(dir / "chosen", fs::perms(0750));
  EXPECT_TRUE(create_data_folder(dir / "chosen").has_value());
  EXPECT_EQ(mode_of(dir / "chosen"), 0750u);

  { std::ofstream(dir / "file") << "x"; }
  EXPECT_EQ(create_data_folder(dir / "file").error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace corvanel::store
