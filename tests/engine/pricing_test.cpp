// Pricing a job's usage against the model catalogue: the rounding to whole micro-dollars, the
// counts that do not count, and the context window of rows without prices.
#include "engine/pricing.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::engine {
namespace {

const std::vector<ModelInfo> kPricedCatalog = {
    {"anthropic-api", "claude-sonnet-4-5", 200000, ModelPricing{3.0, 15.0, 0.3, 3.75}},
    {"cheap", "tiny", std::nullopt, ModelPricing{0.25, 0, 0, 0}},
    {"chatgpt-subscription", "gpt-5", 400000, std::nullopt},
    {"with:colon", "m", 1000, ModelPricing{1, 1, 1, 1}},
    {"p", "a:b", 2000, ModelPricing{1, 1, 1, 1}},
};

Json usage_of(std::string model, Json totals) { return Json{{"model", std::move(model)}, {"totals", std::move(totals)}}; }

TEST(UsagePricing, AmountsAreWholeMicroDollars) {
  struct Case {
    const char* label;
    Json usage;
    std::optional<double> amount;
  };
  const std::string sonnet = "anthropic-api:claude-sonnet-4-5";
  const std::vector<Case> cases = {
      {"input and output", usage_of(sonnet, {{"inputTokens", 1234}, {"outputTokens", 567}}), 0.012207},
      {"cache read and write", usage_of(sonnet, {{"cacheReadTokens", 1000}, {"cacheWriteTokens", 1000}}), 0.00405},
      {"a million each way", usage_of(sonnet, {{"inputTokens", 1000000}, {"outputTokens", 1000000}}), 18.0},
      {"a quarter micro-dollar", usage_of("cheap:tiny", {{"inputTokens", 1}}), 0.0},
      {"half a micro-dollar rounds up", usage_of("cheap:tiny", {{"inputTokens", 2}}), 0.000001},
      {"fractional, negative and text counts", usage_of(sonnet, {{"inputTokens", 12.0}, {"outputTokens", -5},
                                                                 {"cacheReadTokens", "12"}}), 0.0},
      {"unpriced kinds of tokens", usage_of(sonnet, {{"reasoningTokens", 100}, {"cacheWrite1hTokens", 100}}), 0.0},
      {"empty totals", usage_of(sonnet, Json::object()), 0.0},
      {"totals that are not an object", usage_of(sonnet, Json::array({1, 2})), 0.0},
      {"no totals", Json{{"model", sonnet}}, std::nullopt},
      {"model without pricing", usage_of("chatgpt-subscription:gpt-5", {{"inputTokens", 10}}), std::nullopt},
      {"model text without a colon", usage_of("claude-sonnet-4-5", {{"inputTokens", 10}}), std::nullopt},
      {"unknown model", usage_of("anthropic-api:claude-x", {{"inputTokens", 10}}), std::nullopt},
      {"model that is not a text", Json{{"model", 5}, {"totals", {{"inputTokens", 1}}}}, std::nullopt},
      {"split at the first colon", usage_of("p:a:b", {{"inputTokens", 1000000}}), 1.0},
  };
  for (const Case& c : cases) {
    const auto amount = price_usage_totals(kPricedCatalog, c.usage);
    ASSERT_EQ(amount.has_value(), c.amount.has_value()) << c.label;
    if (amount) {
      EXPECT_DOUBLE_EQ(*amount, *c.amount) << c.label;
    }
  }
  EXPECT_EQ(price_usage_totals(kPricedCatalog, std::nullopt), std::nullopt);
}

TEST(UsagePricing, EnormousCountsSaturateInsteadOfWrapping) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const auto amount = price_usage_totals(
      kPricedCatalog, usage_of("anthropic-api:claude-sonnet-4-5", {{"inputTokens", huge}, {"outputTokens", huge}}));
  ASSERT_TRUE(amount);
  EXPECT_DOUBLE_EQ(*amount, static_cast<double>(huge) / 1e6);
}

TEST(UsagePricing, ContextWindowNeedsOnlyTheCatalogueRow) {
  EXPECT_EQ(model_context_window(kPricedCatalog, Json{{"model", "chatgpt-subscription:gpt-5"}}), 400000u);
  EXPECT_EQ(model_context_window(kPricedCatalog, Json{{"model", "p:a:b"}}), 2000u);
  EXPECT_EQ(model_context_window(kPricedCatalog, Json{{"model", "cheap:tiny"}}), std::nullopt);
  EXPECT_EQ(model_context_window(kPricedCatalog, Json{{"model", "gpt-5"}}), std::nullopt);
  EXPECT_EQ(model_context_window(kPricedCatalog, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvanel::engine
