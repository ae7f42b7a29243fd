#include "logging/layout.h"

#include "base/unicode.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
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

// Whether the byte may start something that is escaped: an ASCII control character or DEL, or
// a byte of a character beyond ASCII (checked as UTF-8).
bool may_need_escape(unsigned char byte) { return byte < 0x20 || byte >= 0x7F; }

// The marks, embeddings, overrides and isolates that reorder the text around them: a line showing
// them raw can read other than it is written (a right-to-left override turns "gpj.exe" around).
bool is_bidi_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_escaped_control(std::string& out, char32_t c) {
  switch (c) {
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain = i;
    while (plain < text.size() && !may_need_escape(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const std::size_t start = i;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      append_escaped_control(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = base::next_scalar(text, i);
    const std::string_view bytes = text.substr(start, i - start);
    if (c == U'\uFFFD' && bytes != "\uFFFD") {  // ill-formed: each byte as it is
      for (char byte : bytes) fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(byte));
    } else if (c <= 0x9F || c == 0x2028 || c == 0x2029 || is_bidi_control(c)) {  // C1 controls (0x80-0x9F)
      append_escaped_control(out, c);
    } else {
      out.append(bytes);
    }
  }
}

// The message as written: escaped, and cut past kMaxMessageBytes (never half a character).
void append_message(std::string& out, std::string_view message) {
  if (message.size() <= kMaxMessageBytes) {
    append_escaped(out, message);
    return;
  }
  std::size_t cut = kMaxMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  append_escaped(out, message.substr(0, cut));
  fmt::format_to(std::back_inserter(out), "\u2026[{} bytes, cut]", message.size());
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
  append_escaped(out, parts.target);
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  append_message(out, parts.message);
  out += '\n';
  return out;
}

}  // namespace corvanel::logging
