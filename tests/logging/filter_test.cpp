/*
 * Runs tables of filter strings through LogFilter::parse and compares the level that level_for
 * gives for a target. A further table lists strings that parse must refuse, and most_verbose is
 * checked over whole filters. The ChooseFilter tests then cover which source wins, first through
 * choose_filter with plain values and last through log_filter, which reads the process
 * environment. That last test sets and clears real variables, so its order of steps matters.
 */
#include "logging/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvanel::logging {
namespace {

using spdlog::level::level_enum;

struct LevelCase {
  const char* filter;
  const char* target;
  level_enum expected;
};

TEST(LogFilter, GivesEachTargetTheLevelOfItsLongestPrefix) {
  const LevelCase cases[] = {
      {"info", "corvanel_api::turns", level_enum::info},
      {"WARN", "corvanel_api", level_enum::warn},
      {"error", "x", level_enum::err},
      {"trace", "x", level_enum::trace},
      {"off", "x", level_enum::off},
      {"debug,corvanel_api=trace", "corvanel_api::turns", level_enum::trace},
      {"debug,corvanel_api=trace", "corvanel_store::jsonio", level_enum::debug},
      // Only targets named by a prefix are written when no bare level is given.
      {"corvanel_store=debug", "corvanel_store::jsonio", level_enum::debug},
      {"corvanel_store=debug", "corvanel_api", level_enum::off},
      {"info,corvanel_store=off", "corvanel_store::jsonio", level_enum::off},
      {"corvanel=warn,corvanel_store::jsonio=trace", "corvanel_store::jsonio", level_enum::trace},
      {"corvanel=warn,corvanel_store::jsonio=trace", "corvanel_store::graph", level_enum::warn},
      {"corvanel_store::jsonio=trace,corvanel=warn", "corvanel_store::jsonio", level_enum::trace},
      // A later directive for the same prefix replaces the earlier one.
      {"info,debug", "x", level_enum::debug},
      {"a=error,a=debug", "a", level_enum::debug},
      // Blank directives and spaces around the parts are ignored.
      {" info , corvanel_api = debug ,, ", "corvanel_api", level_enum::debug},
      {"info,,", "x", level_enum::info},
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::parse(c.filter);
    // An assertion, since the next line dereferences the result; the streamed filter tells which
    // row stopped the loop.
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->level_for(c.target), c.expected) << c.filter << " for " << c.target;
  }
}

TEST(LogFilter, RefusesTextThatIsNotDirectives) {
  for (const char* text : {"", " ", ",", ", ,", "verbose", "warning", "info,bogus", "=info", "a=", "a=b",
                           "a b=info", "a=info=debug", "corvanel[span]=x", "3"}) {
    // The quotes make the empty and blank rows visible in a failure message.
    EXPECT_FALSE(LogFilter::parse(text)) << '"' << text << '"';
  }
}

TEST(LogFilter, MostVerboseLevelCoversEveryDirective) {
  EXPECT_EQ(LogFilter::parse("warn,corvanel_api=trace")->most_verbose(), level_enum::trace);
  EXPECT_EQ(LogFilter::parse("error")->most_verbose(), level_enum::err);
  // With no bare level and the one prefix set to off, nothing is written for any target, so the
  // answer is off too.
  EXPECT_EQ(LogFilter::parse("corvanel_api=off")->most_verbose(), level_enum::off);
}

// nullopt stands for an unset variable and "" for one set to nothing; the table has both, and both
// fall through to the next source.
struct SourceCase {
  std::optional<std::string> corvanel_log;
  std::optional<std::string> general;
  level_enum expected;
};

TEST(ChooseFilter, TakesTheFirstUsableSourceElseInfo) {
  const SourceCase cases[] = {
      {std::nullopt, std::nullopt, level_enum::info},
      {"trace", "error", level_enum::trace},
      {std::nullopt, " warn ", level_enum::warn},
      {"   ", "debug", level_enum::debug},
      {"", "debug", level_enum::debug},
      {"\t\u3000\n", "debug", level_enum::debug},  // Unicode white space only
      {"not a filter", "debug", level_enum::debug},
      {"not a filter", "also bad", level_enum::info},
      {"", "", level_enum::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_filter(c.corvanel_log, c.general).level_for("corvanel_api"), c.expected)
        << c.corvanel_log.value_or("<unset>") << " / " << c.general.value_or("<unset>");
  }
}

TEST(ChooseFilter, ReadsCorvanelLogThenTheGeneralVariable) {
  ::setenv("CORVANEL_LOG", "  ", 1);
  ::setenv(std::string(kGeneralFilterVariable).c_str(), "debug", 1);
  auto level = log_filter().level_for("corvanel_api");
  ::setenv("CORVANEL_LOG", "\xff\xfe", 1);  // not UTF-8: counts as unset
  ::setenv(std::string(kGeneralFilterVariable).c_str(), "error", 1);
  // The general variable went from debug to error since the first call, so getting err here also
  // shows that the environment is read again on each call.
  auto invalid_level = log_filter().level_for("corvanel_api");
  ::unsetenv("CORVANEL_LOG");
  ::unsetenv(std::string(kGeneralFilterVariable).c_str());
  EXPECT_EQ(level, level_enum::debug);
  EXPECT_EQ(invalid_level, level_enum::err);
  // Needs both variables unset above; with either still set, the default of info would not be what
  // is tested.
  EXPECT_EQ(log_filter().level_for("corvanel_api"), level_enum::info);
}

}  // namespace
}  // namespace corvanel::logging
