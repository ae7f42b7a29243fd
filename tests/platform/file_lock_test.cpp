#include "platform/file_lock.h"
#include "support/in_child.h"

#include "support/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvanel::platform {
namespace {

using corvanel::testing::in_child;

TEST(FileLock, HeldLockRefusesASecondTryInThisProcess) {
  testing::TempDir dir;
  auto path = dir / ".serve.lock";
  auto first = try_lock_exclusive(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->held());

  auto second = try_lock_exclusive(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);
}

TEST(FileLock, HeldLockRefusesAnotherProcess) {
  testing::TempDir dir;
  auto path = dir / ".serve.lock";
  auto held = try_lock_exclusive(path);
  ASSERT_TRUE(held.has_value());

  int code = in_child([&] {
    auto other = try_lock_exclusive(path);
    if (other) return 0;
    return other.error() == std::errc::resource_unavailable_try_again ? 11 : 12;
  });
  EXPECT_EQ(code, 11);
}

TEST(FileLock, ReleasedWhenTheLockGoesAndKeptAcrossAMove) {
  testing::TempDir dir;
  auto path = dir / "x.lock";
  FileLock moved;
  {
    auto lock = try_lock_exclusive(path);
    ASSERT_TRUE(lock.has_value());
    moved = std::move(*lock);
  }
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(try_lock_exclusive(path).has_value());

  moved = FileLock();
  EXPECT_EQ(in_child([&] { return try_lock_exclusive(path).has_value() ? 0 : 1; }), 0);
  EXPECT_TRUE(try_lock_exclusive(path).has_value());
}

TEST(FileLock, CreatesParentFoldersAndKeepsContent) {
  testing::TempDir dir;
  auto path = dir / "a" / "b" / "devices.json.lock";
  ASSERT_TRUE(try_lock_exclusive(path).has_value());

  { std::ofstream(path) << "pid 42"; }
  ASSERT_TRUE(try_lock_exclusive(path).has_value());
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "pid 42");
}

TEST(FileLock, ParentThatIsAFileIsTheSystemsError) {
  testing::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  auto lock = try_lock_exclusive(dir / "file" / "x.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error(), std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace corvanel::platform
