#pragma once
// The layout of one log line, the same for every destination:
//
//   2026-12-15T08:30:05.123456Z  INFO corvanel_store::jsonio: corrupt JSON ignored path=/x
//
// UTC time with microseconds, the level in capitals right-aligned in five characters, the
// target and a colon, then the message with its name=value fields. With colour, the time
// and target are dimmed and the level takes its colour. The line ends with a line feed.
//
// The target and the message are written as text that cannot break the line or reach the
// terminal as a command, whatever their fields hold: a line feed, carriage return and tab
// become \n, \r and \t, every other control character (C0, DEL, C1), the line and paragraph
// separators U+2028 and U+2029 and the bidirectional controls (U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) become \u{<hex>}, and each byte that is not part of well-formed
// UTF-8 becomes \x<two hex digits>. A message longer than kMaxMessageBytes keeps that many bytes
// and ends with "…[<its length> bytes, cut]" (the log facade already bounds each field; the
// longest message it writes is the bridge's 64 KiB standard error tail, logged whole).
#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel::logging {

inline constexpr std::size_t kMaxMessageBytes = 128 * 1024;

struct LineParts {
  std::chrono::system_clock::time_point time;
  spdlog::level::level_enum level;
  std::string_view target;
  std::string_view message;
};

std::string format_line(const LineParts& parts, bool colour);

}  // namespace corvanel::logging
