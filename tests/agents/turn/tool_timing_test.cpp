/*
 * Pins how a tool's run time is measured: whole milliseconds between two instants, written as one
 * debug line when the timing object leaves its scope.
 */
#include "agents/turn/tool_timing.h"

#include "base/async/clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::agents::turn {
namespace {

using namespace std::chrono_literals;

TEST(ElapsedMs, TruncatesAndNeverGoesBelowZero) {
  const Instant t0{};
  EXPECT_EQ(elapsed_ms(t0, t0 + 1999999ns), 1u);
  EXPECT_EQ(elapsed_ms(t0, t0 + 3s + 999ms + 999999ns), 3999u);
  EXPECT_EQ(elapsed_ms(t0 + 5s, t0), 0u);
  const Instant far{Instant::duration::max()};
  // The span from min to max does not fit the signed count, so the difference is expected as the
  // full unsigned 64-bit maximum before the division.
  EXPECT_EQ(elapsed_ms(Instant{Instant::duration::min()}, far), std::numeric_limits<std::uint64_t>::max() / 1000000);
  EXPECT_EQ(elapsed_ms(t0, far), static_cast<std::uint64_t>(Instant::duration::max().count() / 1000000));
}

TEST(ToolTiming, EmitsOneEventWhenDropped) {
  corvanel::testing::LogCapture log;
  base::ManualClock clock;
  {
    ToolTiming timing("chat_1", "quiz", clock);
    clock.advance(412ms);
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_EQ(log.text(), "corvanel::timing debug turn.tool chat=chat_1 tool=quiz tool_ms=412\n");
}

}  // namespace
}  // namespace corvanel::agents::turn
