/*
 * Measures a tool call by the lifetime of a guard: the constructor reads the clock, and the
 * destructor reads the same clock again and logs the difference. Leaving the scope by an exception
 * therefore logs too.
 */
#include "agents/turn/tool_timing.h"

#include "base/async/clock.h"
#include "base/log.h"

namespace corvanel::agents::turn {

std::uint64_t elapsed_ms(Instant since, Instant now) {
  using std::chrono::nanoseconds;
  const std::int64_t from = std::chrono::duration_cast<nanoseconds>(since.time_since_epoch()).count();
  const std::int64_t to = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Besides giving 0 for a clock that stood still, this keeps the unsigned subtraction from
  // wrapping. A span of 1,999,999 ns gives 1 ms.
  if (to <= from) return 0;
  // In unsigned arithmetic the difference of two 64-bit instants always fits.
  return (static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from)) / 1'000'000;
}

std::uint64_t elapsed_ms(Instant since) { return elapsed_ms(since, base::real_clock().now()); }

ToolTiming::ToolTiming(std::string chat_id, std::string tool_name)
    : ToolTiming(std::move(chat_id), std::move(tool_name), base::real_clock()) {}

// The start is read from the same clock that is kept for the end, since instants of two clocks
// cannot be compared.
ToolTiming::ToolTiming(std::string chat_id, std::string tool_name, const base::Clock& clock)
    : chat_id_(std::move(chat_id)), tool_name_(std::move(tool_name)), clock_(&clock), start_(clock.now()) {}

ToolTiming::~ToolTiming() { record_tool_timing(*this); }

void record_tool_timing(const ToolTiming& timing) {
  log::debug(log::kTimingTarget, "turn.tool chat={} tool={} tool_ms={}", timing.chat_id(), timing.tool_name(),
             elapsed_ms(timing.start(), timing.clock().now()));
}

}  // namespace corvanel::agents::turn
