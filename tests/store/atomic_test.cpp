/*
 * Tests for replacing a file whole, by writing a temporary beside the target and renaming it over,
 * and for the tidy that removes temporaries whose rename never came. Many cases check both the
 * target's bytes and the folder's listing, because a temporary left behind shows up there as an
 * extra name. Cases about the state between the two steps call write_temp_file and then
 * rename_replacing themselves. The file-size limit and the simulated crashes run in forked
 * children, so the test process itself goes on unharmed.
 */
#include "store/atomic.h"

#include "support/patterns.h"
#include "support/temp_dir.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace corvanel::store {
namespace {

namespace fs = std::filesystem;

// A file that does not exist gives an empty string, the same as an empty file. The concurrent case
// relies on this while no writer has finished yet.
std::string read_all(const fs::path& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order. Dot files are listed too, so a hidden temporary
  // cannot go unnoticed.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

using Names = std::vector<std::string>;

// The I/O failure an error carries; every failure of these writes is one.
const StoreError::Io& io_of(const StoreError& error) {
  // A function that returns a value cannot use ASSERT, so a wrong kind of error is reported here
  // and the caller goes on with an empty Io, static so that the reference stays valid.
  EXPECT_TRUE(error.is<StoreError::Io>()) << error.text();
  static const StoreError::Io none;
  const auto* io = std::get_if<StoreError::Io>(&error.cause);
  return io ? *io : none;
}

TEST(WriteFileAtomic, CreatesTheFolderChainAndTheFile) {
  testing::TempDir dir;
  auto target = dir / "a" / "b" / "c" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "{}\n").has_value());
  EXPECT_EQ(read_all(target), "{}\n");
  EXPECT_EQ(names_in(dir / "a" / "b" / "c"), Names{"settings.json"});
}

TEST(WriteFileAtomic, EmptyBufferGivesAnEmptyFile) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "empty.json", "").has_value());
  EXPECT_TRUE(fs::is_regular_file(dir / "empty.json"));
  EXPECT_EQ(fs::file_size(dir / "empty.json"), 0u);
}

TEST(WriteFileAtomic, ReplacesExactlyAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  auto target = dir / "review.json";
  // The old content is 25 bytes and the new one 10, so writing in place without cutting the file
  // would leave a tail of 15 bytes.
  ASSERT_TRUE(write_file_atomic(target, "a much longer old content").has_value());
  // The length is given because the text holds a zero byte: 3 + 1 + 5 + 1 = 10. Without it the
  // string would end after "new".
  std::string binary("new\0bytes\xff", 10);
  ASSERT_TRUE(write_file_atomic(target, binary).has_value());
  EXPECT_EQ(read_all(target), binary);
  EXPECT_EQ(names_in(dir.path()), Names{"review.json"});
}

// The file replaced stays readable, whole, through the handle until it is closed; there is
// none to hold for a new target, and a link standing at the target is replaced, not followed.
TEST(WriteFileAtomic, HoldingOldHandsBackTheReplacedFileOpen) {
  testing::TempDir dir;
  auto target = dir / "chat.json";
  auto first = write_file_atomic_holding_old(target, "first");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->valid());

  auto second = write_file_atomic_holding_old(target, "second, longer");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->valid());
  EXPECT_EQ(read_all(target), "second, longer");
  char held[16] = {};
  // pread returns 5, the length of "first", not the 14 of the new content: the handle still refers
  // to the replaced file although the name now leads to another. The zero bytes left in held end
  // the string for the next check.
  EXPECT_EQ(::pread(second->get(), held, sizeof held, 0), 5);
  EXPECT_EQ(std::string(held), "first");
  EXPECT_EQ(names_in(dir.path()), Names{"chat.json"});

  { std::ofstream(dir / "elsewhere") << "not ours"; }
  fs::create_symlink(dir / "elsewhere", dir / "linked.json");
  auto linked = write_file_atomic_holding_old(dir / "linked.json", "replaced");
  ASSERT_TRUE(linked.has_value());
  EXPECT_FALSE(linked->valid());
  EXPECT_FALSE(fs::is_symlink(dir / "linked.json"));
  EXPECT_EQ(read_all(dir / "linked.json"), "replaced");
  EXPECT_EQ(read_all(dir / "elsewhere"), "not ours");
}

TEST(WriteFileAtomic, BareNameWritesInTheWorkingFolder) {
  testing::TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  auto written = write_file_atomic("token", "t");
  // The working folder belongs to the whole process, so it is put back before the first ASSERT,
  // which could return from the case and leave later ones in the temporary folder.
  fs::current_path(old);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(read_all(dir / "token"), "t");
  EXPECT_EQ(names_in(dir.path()), Names{"token"});
}

TEST(WriteFileAtomic, TemporaryFileIsAHiddenSiblingWithSixteenHexDigits) {
  testing::TempDir dir;
  auto target = dir / "settings.json";
  // Running the first step alone makes the temporary visible. It must lie in the target's own
  // folder because a rename cannot cross file systems.
  auto temp = write_temp_file(target, "new");
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(temp->parent_path(), dir.path());
  EXPECT_TRUE(corvanel::testing::matches(temp->filename().string(), R"(\.settings\.json\.[0-9a-f]{16}\.tmp)"))
      << *temp;
  EXPECT_EQ(read_all(*temp), "new");
  EXPECT_FALSE(fs::exists(target));

  auto other = write_temp_file(target, "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*temp, *other);

  ASSERT_TRUE(rename_replacing(*temp, target).has_value());
  // The rename that comes last decides the content, and both temporaries are used up by then.
  ASSERT_TRUE(rename_replacing(*other, target).has_value());
  EXPECT_EQ(read_all(target), "other");
  EXPECT_EQ(names_in(dir.path()), Names{"settings.json"});
}

TEST(WriteFileAtomic, TargetWithoutAFileNameIsRefused) {
  testing::TempDir dir;
  // The file name of "/" and of a path ending in a slash is empty, while "." and ".." name
  // folders, so none of the four offers a name for a file.
  for (fs::path target : {fs::path("/"), dir / "new" / "..", dir / "new" / ".", fs::path(dir.path().string() + "/new/")}) {
    auto written = write_file_atomic(target, "x");
    ASSERT_FALSE(written.has_value()) << target;
    EXPECT_EQ(io_of(written.error()).os_message, "path has no file name");
    EXPECT_EQ(io_of(written.error()).code, std::errc::invalid_argument);
  }
  // The refusal has to come before folders are created, otherwise "new" would be left behind.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteFileAtomic, FailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  testing::TempDir dir;
  auto target = dir / "chat.json";
  // A rename cannot put a file over a folder, so the failure comes in the second step, when the
  // temporary is already written and needs removing.
  fs::create_directory(target);
  { std::ofstream(target / "inside") << "kept"; }

  auto written = write_file_atomic(target, "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(io_of(written.error()).code, std::errc::is_a_directory);
  EXPECT_EQ(io_of(written.error()).os_message, io_of(written.error()).code.message());
  EXPECT_EQ(io_of(written.error()).path, target);  // the target, never the temporary file
  EXPECT_EQ(read_all(target / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), Names{"chat.json"});
}

TEST(WriteFileAtomic, ParentThatIsAFileFailsBeforeWritingAnything) {
  testing::TempDir dir;
  { std::ofstream(dir / "graph") << "a file"; }
  auto written = write_file_atomic(dir / "graph" / "format.json", "{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(io_of(written.error()).code, std::errc::not_a_directory);
  EXPECT_EQ(read_all(dir / "graph"), "a file");
}

TEST(WriteFileAtomic, UnwritableFolderKeepsTheOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  testing::TempDir dir;
  auto target = dir / "locked" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "old").has_value());
  // With 0500 the owner can list and enter the folder but not create names in it, so the temporary
  // cannot be made.
  fs::permissions(dir / "locked", fs::perms(0500));
  auto written = write_file_atomic(target, "new");
  // Write access returns before the first ASSERT, since a case that ended early would leave a
  // folder whose entries cannot be deleted.
  fs::permissions(dir / "locked", fs::perms(0700));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(io_of(written.error()).code, std::errc::permission_denied);
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(names_in(dir / "locked"), Names{"settings.json"});
}

TEST(WriteFileAtomic, FailingWriteKeepsTheOldContentAndRemovesTheTemporaryFile) {
  testing::TempDir dir;
  auto target = dir / "nodes.jsonl";
  ASSERT_TRUE(write_file_atomic(target, "old").has_value());

  // A file-size limit makes the kernel refuse the write midway; done in a child so that the
  // limit does not outlive the case.
  pid_t pid = ::fork();
  // The child reports through its exit status, because a failed expectation in it would not reach
  // the parent's results. Leaving with _exit keeps the copied destructors, that of dir among them,
  // from running while the parent still has checks to make.
  if (pid == 0) {
    // By default SIGXFSZ kills the process; when it is ignored, the write fails with EFBIG, an
    // error the code can return.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 16 bytes, so the kernel takes at most the first 16 of the 4096
    // and refuses the rest.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_file_atomic(target, std::string(4096, 'x'));
    ::_exit(!written && io_of(written.error()).code == std::errc::file_too_large ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(names_in(dir.path()), Names{"nodes.jsonl"});
}

TEST(WriteFileAtomic, SecretFilesAreOwnerOnly) {
  ::umask(022);
  testing::TempDir dir;
  auto plain = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(plain, "{}").has_value());
  // The umask is set above so that the result does not depend on who runs the tests: 0666 without
  // the bits of 022 is 0644.
  EXPECT_EQ(mode_of(plain), 0644u);

  auto temp = write_temp_file(dir / "auth.json", "{\"key\":1}", FileMode::secret);
  ASSERT_TRUE(temp.has_value());
  // Checked before any rename: the content must be owner-only from the temporary on, not just
  // under its final name.
  EXPECT_EQ(mode_of(*temp), 0600u);
  fs::remove(*temp);

  // Replacing a readable file with a secret one makes it owner-only.
  ASSERT_TRUE(write_file_atomic(plain, "{\"key\":1}", FileMode::secret).has_value());
  EXPECT_EQ(mode_of(plain), 0600u);
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeVersion) {
  testing::TempDir dir;
  auto target = dir / "remote-devices.json";
  std::vector<std::string> versions;
  // Four versions of 65536 bytes, each made of one letter, so a mix of two writers or a cut-off
  // file matches none of them.
  for (char c : std::string("abcd")) versions.emplace_back(64 * 1024, c);
  std::vector<std::jthread> writers;
  for (const auto& v : versions) {
    // The threads hold references to target and into versions. Both are declared before writers
    // and so outlive the threads, which join when destroyed.
    writers.emplace_back([&target, &v] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, v).has_value());
    });
  }
  for (int i = 0; i < 50; ++i) {
    auto seen = read_all(target);
    if (seen.empty()) continue;  // not written yet
    EXPECT_NE(std::find(versions.begin(), versions.end(), seen), versions.end());
  }
  // Destroying the jthreads waits for their 20 writes each; the final content and listing are
  // settled only after that.
  writers.clear();
  EXPECT_NE(std::find(versions.begin(), versions.end(), read_all(target)), versions.end());
  EXPECT_EQ(names_in(dir.path()), Names{"remote-devices.json"});
}

// A write stopped as a crash stops it: its temporary written and flushed, the process gone
// before the rename.
void leave_unfinished_write(const fs::path& target, std::string_view content, FileMode mode) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves straight after the write, with no rename and no destructors, so the temporary
  // stays behind.
  if (child == 0) ::_exit(write_temp_file(target, content, mode) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Made by a run before this one: the tidy takes only what is older than this process.
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    // Every regular file in the folder is set back an hour, the finished target included, so its
    // age cannot be what saves it from the tidy.
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
}

TEST(WriteLeftovers, TheStartRemovesWhatUnfinishedWritesLeftAndNothingElse) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  struct Kind {
    fs::path target;
    FileMode mode = FileMode::normal;
  };
  // Ten targets in five folders: the tidy is given the data folder alone and has to reach chats,
  // jobs, cram and graph from there.
  const Kind kinds[] = {{data / "settings.json"},          {data / "review.json"},
                        {data / "auth.json", FileMode::secret}, {data / "kb-mcp.json", FileMode::secret},
                        {data / "openstax-books.json"},    {data / "chats" / "chat_1.json"},
                        {data / "jobs" / "job_1.json"},    {data / "cram" / "cram_1.json"},
                        {data / "graph" / "nodes.jsonl"},  {data / "graph" / "positions.json"}};
  for (const Kind& kind : kinds) {
    ASSERT_TRUE(write_file_atomic(kind.target, "old", kind.mode));
    // This text goes into the temporaries only, so finding it later in a file of these folders
    // means that a leftover survived.
    leave_unfinished_write(kind.target, "sk-never-saved", kind.mode);
  }
  // Names near the pattern, and the pattern where this build does not write whole files (a
  // learner's own file in an attachment copy, the logs) or on something else than a file.
  const fs::path near[] = {data / ".settings.json.0123456789ABCDEF.tmp",  // upper-case digits
                           data / ".settings.json.0123456789abcde.tmp",   // 15 digits
                           data / ".settings.json.0123456789abcdef0.tmp", // 17 digits
                           data / "settings.json.0123456789abcdef.tmp",   // no leading dot
                           data / "..0123456789abcdef.tmp",               // no target name
                           data / ".notes.md.0123456789abcdef.tmp.bak",
                           data / ".notes.md-0123456789abcdef.tmp",
                           data / "chats" / ".chat_1.json.tmp",
                           data / "attachments" / "chat_1" / "att_1" / ".draft.txt.0123456789abcdef.tmp",
                           data / "logs" / ".corvanel.log.0123456789abcdef.tmp"};
  for (const fs::path& path : near) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "mine";
  }
  fs::create_directories(data / "graph" / ".folder.json.0123456789abcdef.tmp");
  std::ofstream(data / "outside.txt") << "mine";
  fs::create_symlink(data / "outside.txt", data / ".link.json.0123456789abcdef.tmp");

  remove_write_leftovers_in_data_folder(data);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.target);
    EXPECT_EQ(read_all(kind.target), "old");
    for (const auto& entry : fs::directory_iterator(kind.target.parent_path())) {
      EXPECT_EQ(read_all(entry.path()).find("sk-never-saved"), std::string::npos) << entry.path();
    }
  }
  for (const fs::path& path : near) EXPECT_EQ(read_all(path), "mine") << path;
  EXPECT_TRUE(fs::is_directory(data / "graph" / ".folder.json.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::is_symlink(data / ".link.json.0123456789abcdef.tmp"));
  EXPECT_EQ(read_all(data / "outside.txt"), "mine");
}

// A device command (`--add-device`) takes no data-folder lock and may be writing beside a
// server's start: a temporary made since this process started may be a live writer's.
TEST(WriteLeftovers, OnlyTemporariesOlderThanThisProcessAreRemoved) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> age;  // none: made just now
    bool removed;
  };
  // The three names fit the pattern, so age alone decides. An hour and 400 days both lie before
  // this process's start as long as the test run is younger than an hour.
  const Case cases[] = {
      {".devices.json.0123456789abcdef.tmp", std::nullopt, false},
      {".settings.json.0123456789abcdef.tmp", std::chrono::seconds(3600), true},
      {".auth.json.0123456789abcdef.tmp", std::chrono::seconds(86400 * 400), true},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    std::ofstream(path) << "written by another process";
    if (c.age) fs::last_write_time(path, fs::file_time_type::clock::now() - *c.age);
  }
  remove_write_leftovers(dir.path());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

TEST(WriteLeftovers, AWriteInProgressKeepsItsTemporary) {
  testing::TempDir dir;
  const fs::path target = dir / "settings.json";
  // Written and flushed, not yet renamed: the tidy may run beside a writer at start.
  auto temp = write_temp_file(target, "new");
  ASSERT_TRUE(temp);
  // The temporary is newer than the start of this process, so it stays; were it taken, the rename
  // below would find nothing to move.
  remove_write_leftovers(dir.path());
  EXPECT_EQ(read_all(*temp), "new");
  ASSERT_TRUE(rename_replacing(*temp, target));
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(names_in(dir.path()), Names{"settings.json"});
}

}  // namespace
}  // namespace corvanel::store
