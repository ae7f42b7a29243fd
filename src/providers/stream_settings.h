#pragma once
// How an HTTP engine reads its provider's responses: the idle time-out and the size caps of
// the event-stream reader. Tests shorten the time-out or pass a manual clock.
#include <chrono>
#include <cstddef>

namespace corvanel::base {
class Clock;
}

namespace corvanel::providers {

// The largest line or event of an event stream; a bigger one ends the stream with an error.
inline constexpr std::size_t kSseMaxBytes = 16 * 1024 * 1024;
// A stream that sends no byte for this long is ended: a stalled provider must not hang a
// call that nothing else cancels.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

struct StreamSettings {
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  std::size_t max_line_bytes = kSseMaxBytes;
  std::size_t max_event_bytes = kSseMaxBytes;
  const base::Clock* clock = nullptr;  // null: the real clock
};

}  // namespace corvanel::providers
