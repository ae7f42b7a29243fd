// The text of a log event: the format's own words as written, each field bounded, so that a
// huge address or error text from outside costs the log a few kilobytes at most.
#include "base/log.h"
#include "base/log_whole.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(logs.text(), "corvanel_test info {literal} n=7 share=0.50 id=  ab}\ncorvanel_test info b then a??\n");
}

}  // namespace
}  // namespace corvanel::log
