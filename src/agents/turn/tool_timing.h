#pragma once
// How long a turn's tool calls take: a guard held around each call emits the debug event
// "turn.tool" (target corvanel::timing; fields chat, tool, tool_ms) when it is dropped, so the
// event is written for every call that started, also one that failed, timed out or was
// abandoned with the turn.
//
//   {
//     ToolTiming timing(chat_id, call.name);
//     output = co_await run_tool_call(...);
//   }  // "turn.tool chat=... tool=quiz tool_ms=412"
#include <chrono>
#include <cstdint>
#include <string>

namespace corvanel::base {
class Clock;
}

namespace corvanel::agents::turn {

using Instant = std::chrono::steady_clock::time_point;

// Whole milliseconds from `since` to `now` (truncated); 0 when `now` is not later. Any two
// instants give a result: the span between the clock's extremes fits in 64 bits.
std::uint64_t elapsed_ms(Instant since, Instant now);
// Since `since`, on the real monotonic clock.
std::uint64_t elapsed_ms(Instant since);

class ToolTiming {
 public:
  // Starts now on the real monotonic clock, or on `clock` (which must outlive the guard).
  ToolTiming(std::string chat_id, std::string tool_name);
  ToolTiming(std::string chat_id, std::string tool_name, const base::Clock& clock);
  ToolTiming(const ToolTiming&) = delete;
  ToolTiming& operator=(const ToolTiming&) = delete;
  ~ToolTiming();

  const std::string& chat_id() const { return chat_id_; }
  const std::string& tool_name() const { return tool_name_; }
  Instant start() const { return start_; }
  const base::Clock& clock() const { return *clock_; }

 private:
  std::string chat_id_;
  std::string tool_name_;
  const base::Clock* clock_;
  Instant start_;
};

// The event the guard emits when it is dropped.
void record_tool_timing(const ToolTiming& timing);

}  // namespace corvanel::agents::turn
