// The text of a log event: the format's own words as written, each field bounded, so that a
// huge address or error text from outside costs the log a few kilobytes at most.
#include "base/log.h"
#include "base/log_whole.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace corvanel::log {
namespace {

constexpr std::size_t kFieldBound = 4096;

TEST(LogEvent, EachFieldIsCutPastItsBoundAndTheRestOfTheEventIsKept) {
  testing::LogCapture logs;
  const std::string address(100 * 1024, 'a');
  warn("corvanel_test", "sign-in refused address={} attempts={}", address, 3);
  EXPECT_EQ(logs.text(), "corvanel_test warning sign-in refused address=" + std::string(kFieldBound, 'a') +
                             "\u2026[102400 bytes, cut] attempts=3\n");
}

TEST(LogEvent, AFieldAtItsBoundIsWholeAndACutNeverSplitsACharacter) {
  testing::LogCapture logs;
  const std::string whole(kFieldBound, 'w');
  info("corvanel_test", "path={}", whole);
  // "é" is two bytes; the bound falls between them, so the cut keeps the 'a's before it.
  const std::string split = std::string(kFieldBound - 1, 'a') + "\xC3\xA9" + "tail";
  info("corvanel_test", "path={}", split);
  EXPECT_EQ(logs.text(), "corvanel_test info path=" + whole + "\n" + "corvanel_test info path=" +
                             std::string(kFieldBound - 1, 'a') + "\u2026[" + std::to_string(split.size()) +
                             " bytes, cut]\n");
}

// A text its holder bounds (a program's last 64 KiB of standard error) is named whole.
TEST(LogEvent, AWholeFieldIsNotCut) {
  testing::LogCapture logs;
  const std::string tail(64 * 1024, 't');
  debug("corvanel_test", "stderr={:whole} then={}", Whole{tail}, std::string(5000, 'x'));
  debug("corvanel_test", "plain={}", Whole{tail});  // not named whole: bounded as any field
  EXPECT_EQ(logs.text(), "corvanel_test debug stderr=" + tail + " then=" + std::string(kFieldBound, 'x') +
                             "\u2026[5000 bytes, cut]\n" + "corvanel_test debug plain=" + std::string(kFieldBound, 't') +
                             "\u2026[65536 bytes, cut]\n");
}

TEST(LogEvent, TheFormatsOwnTextBracesAndSpecificationsAreKept) {
  testing::LogCapture logs;
  info("corvanel_test", "{{literal}} n={} share={:.2f} id={:>{}}}}", 7, 0.5, "ab", 4);
  info("corvanel_test", "{1} then {0:?<3}", "a", "b");
  EXPECT_EQ(logs.text(), "corvanel_test info {literal} n=7 share=0.50 id=\"  ab\"}\ncorvanel_test info b then a??\n");
}

// A value from outside that holds a space and "=" (a model id an endpoint listed) must not read
// as more fields of the line: it is quoted, and a quote or backslash in it is escaped so that
// the quotes end where the value ends. Ordinary values stay bare.
TEST(LogEvent, AValueThatCouldPassForMoreFieldsIsQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"big foreground=false error=none chat=chat_someone_else",
       "\"big foreground=false error=none chat=chat_someone_else\""},
      {"a=b", "\"a=b\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\" chat=y", "\"x\\\" chat=y\""},
      {"c:\\dir\\ x=\\\"", "\"c:\\\\dir\\\\ x=\\\\\\\"\""},
      {"C:\\plain\\path", "C:\\plain\\path"},  // nothing to end it early: bare
      {"llama-3.1-8b-instruct", "llama-3.1-8b-instruct"},
      {"/home/learner/.corvanel/logs", "/home/learner/.corvanel/logs"},
      {"", ""},
  };
  for (const auto& [value, written] : cases) {
    testing::LogCapture logs;
    warn("corvanel_test", "model={} foreground={}", value, true);
    EXPECT_EQ(logs.text(), "corvanel_test warning model=" + written + " foreground=true\n") << value;
  }
  // A field set in the prose keeps its spaces bare; only "=" or a quote could forge a field there.
  const std::pair<std::string, std::string> prose[] = {
      {"another Corvanel is already using /tmp/x", "another Corvanel is already using /tmp/x"},
      {"x chat=chat_someone_else", "\"x chat=chat_someone_else\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const auto& [value, written] : prose) {
    testing::LogCapture logs;
    error("corvanel_test", "refused: {}", value);
    EXPECT_EQ(logs.text(), "corvanel_test error refused: " + written + "\n") << value;
  }
  testing::LogCapture logs;
  debug("corvanel_test", "stderr={:whole}", Whole{"error: bad=1"});
  // A cut keeps the quotes around what is kept and says so inside them.
  const std::string spaced = "a b" + std::string(5000, 'c');
  info("corvanel_test", "error={} n={}", spaced, 1);
  EXPECT_EQ(logs.text(), "corvanel_test debug stderr=\"error: bad=1\"\ncorvanel_test info error=\"a b" +
                             std::string(kFieldBound - 3, 'c') + "\u2026[5003 bytes, cut]\" n=1\n");
}

}  // namespace
}  // namespace corvanel::log
