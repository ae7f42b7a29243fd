#include "shell/data_dir_lock.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace corvanel::shell {
namespace {

namespace fs = std::filesystem;

TEST(LockDataDir, CreatesAMissingPrivateFolderAndHoldsTheLock) {
  testing::TempDir tmp;
  auto data = tmp / "a" / "data";
  auto lock = lock_data_dir(data);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(fs::is_regular_file(data / ".serve.lock"));
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LockDataDir, ASecondTakerIsRefusedWhileTheFirstHoldsIt) {
  testing::TempDir tmp;
  auto first = lock_data_dir(tmp.path());
  ASSERT_TRUE(first.has_value());
  auto second = lock_data_dir(tmp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, DataDirLockError::Kind::in_use);
  EXPECT_EQ(second.error().message(),
            "another Corvanel (a running server or the app) is already using " + tmp.path().string());
  EXPECT_EQ(data_folder_in_use_text(second.error()),
            "This data folder is in use by a running Corvanel server:\n\n" + tmp.path().string() +
                "\n\nStop the server (Ctrl-C in its console, or end corvanel-serve), then open Corvanel again. "
                "To use that server from here instead, connect to it in Settings \u2192 Advanced \u2192 Remote server.");
}

TEST(LockDataDir, TheLockEndsWithItsHolderAndTheLeftFileIsNoObstacle) {
  testing::TempDir tmp;
  { auto first = lock_data_dir(tmp.path()); }
  ASSERT_TRUE(fs::exists(tmp / ".serve.lock"));
  EXPECT_TRUE(lock_data_dir(tmp.path()).has_value());
}

TEST(LockDataDir, AnUnopenableLockFileIsAnIoError) {
  testing::TempDir tmp;
  fs::create_directories(tmp / ".serve.lock");  // a folder where the file should be
  auto lock = lock_data_dir(tmp.path());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, DataDirLockError::Kind::io);
  auto expected_prefix = "could not open the data-dir lock " + (tmp / ".serve.lock").string() + ": ";
  EXPECT_TRUE(lock.error().message().starts_with(expected_prefix)) << lock.error().message();
  EXPECT_GT(lock.error().message().size(), expected_prefix.size());
  EXPECT_EQ(data_folder_in_use_text(lock.error()), lock.error().message());
}

TEST(LockDataDir, AFolderThatCannotBeCreatedIsAnIoError) {
  testing::TempDir tmp;
  { std::ofstream(tmp / "file") << "x"; }
  auto lock = lock_data_dir(tmp / "file" / "data");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, DataDirLockError::Kind::io);
  EXPECT_TRUE(lock.error().message().starts_with("could not open the data-dir lock " +
                                                 (tmp / "file" / "data" / ".serve.lock").string() + ": "));
}

// The desktop program's line before its dialog goes under the lock's own target, as the
// server's refusal does.
TEST(LockDataDir, TheDesktopsInUseLineIsTheServesErrorWithThePath) {
  testing::LogCapture logs;
  log_data_folder_in_use("/home/learner/.config/corvanel");
  EXPECT_EQ(logs.text(),
            "corvanel_shell::serve error data folder in use by a running Corvanel server; not starting "
            "path=/home/learner/.config/corvanel\n");
}

}  // namespace
}  // namespace corvanel::shell
