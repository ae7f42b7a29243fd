/*
 * Compares format_line's output byte for byte, plain and coloured, and checks which stream and
 * colouring choose_console picks. The line tests share one fixed time, so an expected string
 * differs only in level, target, message and colour codes. Much of the data is hostile text: line
 * breaks, terminal escapes, ill-formed UTF-8 and bidirectional controls, each expected back in a
 * visible escaped form. Harmless text beyond ASCII has to come through unchanged.
 */
#include "logging/layout.h"
#include "logging/sinks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace corvanel::logging {
namespace {

using namespace std::chrono;
using spdlog::level::level_enum;

system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  // The cast is needed where the system clock ticks more coarsely than a nanosecond, as chrono
  // does not convert implicitly when precision would be lost.
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

// The digits after the microseconds show that the time is cut, not rounded: 123456789 ns must
// print as .123456, not .123457.
const auto kTime = at(2026y / 12 / 15, 8h + 30min + 5s + 123456789ns);

TEST(LineLayout, WritesUtcMicrosecondsLevelTargetAndMessage) {
  EXPECT_EQ(format_line({kTime, level_enum::info, "corvanel_store::jsonio", "corrupt JSON ignored path=/x"}, false),
            "2026-12-15T08:30:05.123456Z  INFO corvanel_store::jsonio: corrupt JSON ignored path=/x\n");
  // At the epoch every time field is zero and must still be padded to full width. An empty message
  // leaves the space after the colon in place.
  EXPECT_EQ(format_line({at(1970y / 1 / 1, 0ns), level_enum::warn, "t", ""}, false),
            "1970-01-01T00:00:00.000000Z  WARN t: \n");
}

TEST(LineLayout, RightAlignsTheLevelInFiveCharacters) {
  // Critical has no name of its own and is written as ERROR, the same as err.
  const std::pair<level_enum, const char*> cases[] = {
      {level_enum::trace, "TRACE"}, {level_enum::debug, "DEBUG"}, {level_enum::info, " INFO"},
      {level_enum::warn, " WARN"},  {level_enum::err, "ERROR"},   {level_enum::critical, "ERROR"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(format_line({kTime, level, "t", "m"}, false), std::string("2026-12-15T08:30:05.123456Z ") + text + " t: m\n");
  }
}

TEST(LineLayout, ColourDimsTimeAndTargetAndColoursTheLevel) {
  EXPECT_EQ(format_line({kTime, level_enum::info, "corvanel_api", "started port=8700"}, true),
            "\x1b[2m2026-12-15T08:30:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mcorvanel_api:\x1b[0m started port=8700\n");
  EXPECT_NE(format_line({kTime, level_enum::err, "t", "m"}, true).find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  // The padding space of a four-letter level sits inside the colour codes, after the opening one.
  EXPECT_NE(format_line({kTime, level_enum::warn, "t", "m"}, true).find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

// Outside text in a field (an address, an endpoint's error) can neither end the line and forge
// the next one nor reach a terminal as a command.
TEST(LineLayout, ControlCharactersAndIllFormedBytesAreWrittenAsEscapes) {
  // The row holding a NUL passes its length, 13, because a string built from the bare literal
  // would end at the NUL. Literals are split where a hex escape is followed by a hex digit, as in
  // "\x9B" "2J", since the escape would otherwise swallow the digit.
  const std::pair<std::string, std::string> cases[] = {
      {"refused address=a\r\n2026-12-15T08:30:05.123456Z ERROR corvanel_api: forged",
       "refused address=a\\r\\n2026-12-15T08:30:05.123456Z ERROR corvanel_api: forged"},
      {"model=\x1b[31mred\x1b[0m tab=\there", "model=\\u{1b}[31mred\\u{1b}[0m tab=\\there"},
      {std::string("nul=a\0b del=\x7f", 13), "nul=a\\u{0}b del=\\u{7f}"},
      {"csi=\xC2\x9B" "2J next=\xC2\x85 sep=\xE2\x80\xA8\xE2\x80\xA9", "csi=\\u{9b}2J next=\\u{85} sep=\\u{2028}\\u{2029}"},
      {"bad=\x9B\xFFok lone=\xE2\x82", "bad=\\x9b\\xffok lone=\\xe2\\x82"},
      // The bidirectional controls, which make a line read other than it is written.
      {"file=\xE2\x80\xAEgpj.exe marks=\xE2\x80\x8E\xE2\x80\x8F",
       "file=\\u{202e}gpj.exe marks=\\u{200e}\\u{200f}"},
      {"embed=\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD isolate=\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "embed=\\u{202a}\\u{202b}\\u{202c}\\u{202d} isolate=\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      // Their neighbours are ordinary characters.
      {"near=\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "near=\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // Text beyond ASCII that is neither a control nor a separator stays as it is.
      {"path=/home/l\xC3\xA9" "a/caf\xC3\xA9 \xE2\x80\x94 \xEF\xBF\xBD \xF0\x9F\x98\x80",
       "path=/home/l\xC3\xA9" "a/caf\xC3\xA9 \xE2\x80\x94 \xEF\xBF\xBD \xF0\x9F\x98\x80"},
  };
  for (const auto& [message, written] : cases) {
    EXPECT_EQ(format_line({kTime, level_enum::warn, "t", message}, false),
              "2026-12-15T08:30:05.123456Z  WARN t: " + written + "\n");
    // With colour on, the layout's own ESC bytes stay raw while those from the message are still
    // escaped.
    EXPECT_EQ(format_line({kTime, level_enum::warn, "t", message}, true),
              "\x1b[2m2026-12-15T08:30:05.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m " + written + "\n");
  }
  // The target is escaped like the message, so a line break in it cannot split the line either.
  EXPECT_EQ(format_line({kTime, level_enum::info, "odd\ntarget", "m"}, false),
            "2026-12-15T08:30:05.123456Z  INFO odd\\ntarget: m\n");
}

TEST(LineLayout, AMessagePastItsBoundIsCutBetweenCharacters) {
  // One byte short of the bound, so the two-byte é has its first byte inside and its second
  // outside. The whole character must go, and the number in the marker is the size before the cut,
  // here kMaxMessageBytes + 1001.
  const std::string kept(kMaxMessageBytes - 1, 'a');
  const std::string message = kept + "\xC3\xA9" + std::string(1000, 'b');  // the bound falls inside the é
  EXPECT_EQ(format_line({kTime, level_enum::info, "t", message}, false),
            "2026-12-15T08:30:05.123456Z  INFO t: " + kept + "\u2026[" + std::to_string(message.size()) +
                " bytes, cut]\n");
  // The bound is inclusive: a message of exactly that many bytes is written whole, with no marker.
  const std::string whole(kMaxMessageBytes, 'a');
  EXPECT_EQ(format_line({kTime, level_enum::info, "t", whole}, false), "2026-12-15T08:30:05.123456Z  INFO t: " + whole + "\n");
}

struct ConsoleCase {
  Console console;
  bool stdout_is_terminal;
  std::optional<std::string> no_color;
  ConsoleChoice expected;
};

// With Console::on, colour follows stdout_is_terminal alone. With Console::off it follows no_color
// alone, where unset and empty both leave colour on, so those rows vary the terminal flag to show
// that it has no effect.
TEST(ConsoleChoice, ServerColoursATerminalAndDesktopHonoursNoColor) {
  using enum ConsoleStream;
  const ConsoleCase cases[] = {
      {Console::on, true, std::nullopt, {standard_output, true}},
      {Console::on, false, std::nullopt, {standard_output, false}},
      {Console::on, true, "1", {standard_output, true}},  // NO_COLOR is the desktop's rule only
      {Console::on, false, "", {standard_output, false}},
      {Console::off, false, std::nullopt, {standard_error, true}},
      {Console::off, true, "", {standard_error, true}},
      {Console::off, true, "1", {standard_error, false}},
      {Console::off, false, "anything", {standard_error, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_console(c.console, c.stdout_is_terminal, c.no_color), c.expected)
        << (c.console == Console::on ? "on" : "off") << " tty=" << c.stdout_is_terminal
        << " NO_COLOR=" << c.no_color.value_or("<unset>");
  }
}

}  // namespace
}  // namespace corvanel::logging
