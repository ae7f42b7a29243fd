#include "app/settings/actions.h"

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

TEST(NearestSupportedLevel, PicksTheNearestAndTheLowerOnATie) {
  EXPECT_EQ(nearest_supported_level("medium", {"low", "high"}), "low");
  EXPECT_EQ(nearest_supported_level("max", {"low", "high"}), "high");
  EXPECT_EQ(nearest_supported_level("high", {"low", "high"}), "high");
  EXPECT_EQ(nearest_supported_level("low", {}), "off");
}

TEST(ModelsValidation, ListedModelsCorrectLevelsAndStoredModelsStayAccepted) {
  const std::vector<ListedModel> models = {{"anthropic", "claude", {"low", "high"}}, {"openai", "gpt", {}}};
  LevelCorrections corrections;
  const Json body = Json::parse(R"({"strong":{"model":{"provider":"anthropic","id":"claude"},"thinkingLevel":"medium"},)"
                                R"("cheap":{"model":{"provider":"openai","id":"gpt"},"thinkingLevel":"max"}})");
  EXPECT_FALSE(validate_models_settings(models, std::nullopt, body, corrections));
  EXPECT_EQ(corrections, (LevelCorrections{{"strong", "low"}, {"cheap", "off"}}));

  const Json gone = Json::parse(R"({"vision":{"model":{"provider":"x","id":"old"}}})");
  auto refused = validate_models_settings(models, std::nullopt, gone, corrections);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "unknown model x:old; supported: anthropic:claude, openai:gpt");
  const Json stored = Json::parse(R"({"models":{"vision":{"model":{"provider":"x","id":"old"}}}})");
  EXPECT_FALSE(validate_models_settings(models, stored, gone, corrections));
}

// A refused settings write is invalid input without a code: the page shows its sentence.
TEST(SettingsChecks, RefusedWritesAreInvalidInputWithoutCode) {
  auto below = validate_graph_settings(Json{{"extractionChunkTokens", 1}});
  ASSERT_TRUE(below);
  EXPECT_EQ(below->kind, RefusalKind::invalid_input);
  EXPECT_FALSE(below->code);
  EXPECT_FALSE(below->message.empty());
  auto typed = validate_graph_settings(Json{{"enabled", "yes"}});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->message, "graph.enabled must be a boolean");
  EXPECT_FALSE(validate_graph_settings(Json{{"enabled", true}}));
}

}  // namespace
}  // namespace corvanel::app
