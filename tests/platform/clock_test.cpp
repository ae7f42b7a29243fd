#include "platform/clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::platform {
namespace {

TEST(Clock, ReadingToMilliseconds) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::int64_t seconds, nanoseconds;
    std::uint64_t want;
  } cases[] = {
      {0, 0, 0},
      {-1, 999'999'999, 0},                                  // before the epoch
      {std::numeric_limits<std::int64_t>::min(), 0, 0},
      {1'700'000'000, 123'999'999, 1'700'000'000'123},       // truncated, not rounded
      {1, 999'999, 1000},
      {std::numeric_limits<std::int64_t>::max(), 0, max},    // saturates
      {static_cast<std::int64_t>(max / 1000), 999'999'999, max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_millis_from(c.seconds, c.nanoseconds), c.want) << c.seconds << "s " << c.nanoseconds << "ns";
  }
}

TEST(Clock, TestClockReplacesAndRestoresTheSystemClock) {
  set_clock_for_testing([] { return std::uint64_t{42}; });
  EXPECT_EQ(unix_millis_now(), 42u);
  set_clock_for_testing({});
  EXPECT_GT(unix_millis_now(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace corvanel::platform
