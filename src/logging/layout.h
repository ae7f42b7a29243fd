#pragma once
// The layout of one log line, the same for every destination:
//
//   2026-12-15T08:30:05.123456Z  INFO corvanel_store::jsonio: corrupt JSON ignored path=/x
//
// UTC time with microseconds, the level in capitals right-aligned in five characters, the
// target and a colon, then the message with its name=value fields. With colour, the time
// and target are dimmed and the level takes its colour. The line ends with a line feed.
#include <spdlog/common.h>

#include <chrono>
#include <string>
#include <string_view>

namespace corvanel::logging {

struct LineParts {
  std::chrono::system_clock::time_point time;
  spdlog::level::level_enum level;
  std::string_view target;
  std::string_view message;
};

std::string format_line(const LineParts& parts, bool colour);

}  // namespace corvanel::logging
