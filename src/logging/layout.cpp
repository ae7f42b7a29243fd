#include "logging/layout.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>

namespace corvanel::logging {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_name(level_enum level) {
  switch (level) {
    case level_enum::trace: return "TRACE";
    case level_enum::debug: return "DEBUG";
    case level_enum::info: return "INFO";
    case level_enum::warn: return "WARN";
    default: return "ERROR";  // error and critical
  }
}

std::string_view level_colour(level_enum level) {
  switch (level) {
    case level_enum::trace: return "\x1b[35m";  // purple
    case level_enum::debug: return "\x1b[34m";  // blue
    case level_enum::info: return "\x1b[32m";   // green
    case level_enum::warn: return "\x1b[33m";   // yellow
    default: return "\x1b[31m";                 // red
  }
}

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

}  // namespace

std::string format_line(const LineParts& parts, bool colour) {
  std::string out;
  out.reserve(64 + parts.target.size() + parts.message.size());
  if (colour) out += kDim;
  append_time(out, parts.time);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(parts.level);
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(parts.level));
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  out += parts.target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += parts.message;
  out += '\n';
  return out;
}

}  // namespace corvanel::logging
