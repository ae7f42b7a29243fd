#include "platform/file_times.h"

#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>

namespace corvanel::platform {
namespace {

TEST(FileTimes, ALocalFileSystemSettlesWithinAFewTicksAnyOtherTakesTheCoarsestSpan) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  timespec tick{};
  ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &tick), 0);
  const std::int64_t tick_ns = tick.tv_sec * 1'000'000'000 + tick.tv_nsec;
  // tmpfs stamps with the coarse clock: more than one tick (it lags by up to one), far less
  // than two seconds.
  const std::int64_t shm = file_time_settle_ns("/dev/shm");
  EXPECT_GT(shm, tick_ns);
  EXPECT_LT(shm, kCoarsestFileTimeNs);
  // Neither a file system this layer does not know nor a name that is not there is trusted sooner.
  EXPECT_EQ(file_time_settle_ns("/proc/self/status"), kCoarsestFileTimeNs);
  EXPECT_EQ(file_time_settle_ns("/dev/shm/no-such-name/at-all"), kCoarsestFileTimeNs);
}

}  // namespace
}  // namespace corvanel::platform
