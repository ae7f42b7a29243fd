/*
 * Checks which inputs name a thinking level, first as plain text and then as JSON, and the exact
 * message each refused input gives. Both functions return a std::expected, so one equality check
 * covers either the level or the error text. Unknown names must be worded alike by both, which is
 * why the two tests share one list of choices.
 */
#include "agents/tools/thinking_level.h"

#include <gtest/gtest.h>

namespace corvanel::agents::tools {
namespace {

// Compared whole, so the order of the names counts too.
const std::string kChoices = "expected one of `off`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`";

TEST(ThinkingLevel, OnlyTheExactNamesAreLevels) {
  EXPECT_EQ(thinking_level_from_text("off"), ThinkingLevel::off);
  EXPECT_EQ(thinking_level_from_text("minimal"), ThinkingLevel::minimal);
  EXPECT_EQ(thinking_level_from_text("xhigh"), ThinkingLevel::xhigh);
  EXPECT_EQ(thinking_level_from_text("max"), ThinkingLevel::max);
  // Levels have an order, and `<` must follow it from off up to max.
  EXPECT_LT(ThinkingLevel::high, ThinkingLevel::xhigh);
  EXPECT_LT(ThinkingLevel::xhigh, ThinkingLevel::max);
  EXPECT_LT(ThinkingLevel::off, ThinkingLevel::minimal);
  EXPECT_LT(ThinkingLevel::minimal, ThinkingLevel::low);
  for (const char* text : {"High", " high", "high ", "med", ""}) {
    EXPECT_EQ(thinking_level_from_text(text), std::unexpected("unknown variant `" + std::string(text) + "`, " + kChoices));
  }
}

TEST(ThinkingLevel, ReadsAStringOrAOneMemberMap) {
  struct Case {
    Json value;
    std::expected<ThinkingLevel, std::string> level;
  };
  // A map must hold exactly one member, the level's name with a null payload: two valid names
  // together are refused, and so is `true` under a valid name.
  for (const auto& [value, level] : std::vector<Case>{
           {"low", ThinkingLevel::low},
           {Json{{"max", nullptr}}, ThinkingLevel::max},
           {Json{{"max", true}}, std::unexpected("invalid type: boolean `true`, expected unit")},
           {Json::object(), std::unexpected("invalid value: map, expected map with a single key")},
           {Json{{"low", nullptr}, {"high", nullptr}}, std::unexpected("invalid value: map, expected map with a single key")},
           {Json{{"Max", nullptr}}, std::unexpected("unknown variant `Max`, " + kChoices)},
           {3, std::unexpected("invalid type: integer `3`, expected string or map")},
           {nullptr, std::unexpected("invalid type: null, expected string or map")},
           {Json::array({"high"}), std::unexpected("invalid type: sequence, expected string or map")},
           {"High", std::unexpected("unknown variant `High`, " + kChoices)},
       }) {
    EXPECT_EQ(thinking_level_from_json(value), level) << value.dump();
  }
}

}  // namespace
}  // namespace corvanel::agents::tools
