#include "engine/engine.h"
#include "engine/model_catalog.h"
#include "engine/output_budget.h"
#include "engine/reply_bound.h"

#include <gtest/gtest.h>

namespace corvanel::engine {
namespace {

TEST(CallCost, PricesPerMillionTokensInMillionthsOfADollar) {
  const ModelPricing opus{15, 75, 1.5, 18.75};
  EXPECT_EQ(call_cost({1'000'000, 0, 0, 0}, opus), 15'000'000u);
  EXPECT_EQ(call_cost({1000, 0, 0, 0}, ModelPricing{3, 15, 0.3, 3.75}), 3000u);
  EXPECT_EQ(call_cost({1, 1, 1, 1}, ModelPricing{0.25, 0.25, 0, 0}), 1u);  // 0.5 rounds away from zero
  EXPECT_EQ(call_cost({10, 0, 0, 0}, ModelPricing{-5, 0, 0, 0}), 0u);
  EXPECT_EQ(call_cost({~0ull, 0, 0, 0}, ModelPricing{1e12, 0, 0, 0}), ~0ull);
  EXPECT_EQ(call_cost({5, 5, 5, 5}, std::nullopt), std::nullopt);
}

// A message is estimated as a request carries it: an image (a learner's or a tool result's) as
// a page whatever its base64 length, and thinking only when signed, the one form a wire sends
// back; the rest by bytes / 4.
TEST(EstimatedMessageTokens, AnImageIsAPageAndUnsentThinkingIsNothing) {
  const std::string photo(1'400'000, 'A');  // a 1 MB JPEG, base64
  struct Case {
    const char* name;
    EngineMessage message;
    std::uint64_t tokens;
  };
  const std::vector<Case> cases{
      {"text", EngineMessage{{TextPart{std::string(4'000, 'x')}}, MessageRole::user}, 1'000},
      {"image", EngineMessage{{ImagePart{"image/jpeg", photo}}, MessageRole::user}, kImagePromptTokens},
      {"result image",
       EngineMessage{{ToolResultPart{"call_1", "read", {ToolResultText{std::string(400, 'x')}, ToolResultImage{"image/jpeg", photo}}, false}},
                     MessageRole::user},
       100 + kImagePromptTokens},
      {"unsigned thinking", EngineMessage{{ThinkingPart{std::string(40'000, 't')}, TextPart{std::string(400, 'x')}}, MessageRole::assistant},
       100},
      {"signed thinking", EngineMessage{{ThinkingPart{std::string(3'990, 't'), "sig_012345"}}, MessageRole::assistant}, 1'000},
  };
  for (const Case& c : cases) EXPECT_EQ(estimated_message_tokens(c.message), c.tokens) << c.name;
}

TEST(ReplyBound, ThirtyTwoBytesATokenUnderAFixedCeiling) {
  EXPECT_EQ(reply_byte_bound(4'096), 131'072u);
  EXPECT_EQ(reply_byte_bound(128'000), 4'096'000u);
  EXPECT_EQ(reply_byte_bound(1'000'000), kReplyCeilingBytes);
  EXPECT_EQ(reply_byte_bound(~0ull), kReplyCeilingBytes);
  EXPECT_EQ(reply_byte_bound(std::nullopt), kReplyCeilingBytes);
  EXPECT_EQ(kReplyCeilingBytes, 4u << 20);
}

// The piece that passes the bound keeps whole characters up to it, and nothing after it is kept.
TEST(ReplyBound, ABudgetCutsOnceBetweenCharacters) {
  ReplyBudget budget(10);
  EXPECT_EQ(budget.fit_text("abcd"), "abcd");
  EXPECT_TRUE(budget.fit(3));
  EXPECT_FALSE(budget.cut());
  EXPECT_EQ(budget.fit_text("x\xE2\x80\x94yz"), "x") << "the dash would end past the bound";
  EXPECT_TRUE(budget.cut());
  EXPECT_EQ(budget.fit_text("a"), "");
  EXPECT_FALSE(budget.fit(0));

  ReplyBudget exact(3);
  EXPECT_EQ(exact.fit_text("\xE2\x80\x94"), "\xE2\x80\x94");
  EXPECT_FALSE(exact.cut()) << "a reply that ends at its bound is whole";
  EXPECT_FALSE(exact.fit(1));
  EXPECT_TRUE(exact.cut());
}

TEST(ModelCatalog, BuiltInRowsAndTheirJson) {
  auto rows = anthropic_builtin_models();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "claude-opus-4-1");
  EXPECT_EQ(model_catalog_row(rows[2]).dump(),
            R"({"id":"claude-haiku-4-5","name":"Claude Haiku 4.5","provider":"anthropic-api","reasoning":true,)"
            R"("input":["text","image"],"supportedLevels":["off","minimal","low","medium","high","xhigh","max"],)"
            R"("cost":{"input":1.0,"output":5.0,"cacheRead":0.1,"cacheWrite":1.25},"contextWindow":200000,)"
            R"("maxTokens":64000,"capabilitiesKnown":true})");
  EXPECT_NE(model_catalog_row(rows[1]).dump().find(R"("cacheRead":0.30000000000000004,"cacheWrite":3.75)"),
            std::string::npos);
  for (const auto& row : rows) EXPECT_EQ(row.thinking_style, ThinkingStyle::budget) << row.id;

  auto cli = claude_cli_model_rows();
  ASSERT_EQ(cli.size(), 3u);
  EXPECT_EQ(model_catalog_row(cli[0]).dump(),
            R"j({"id":"opus","name":"Claude (opus)","provider":"claude-cli","reasoning":true,"input":["text","image"],)j"
            R"j("supportedLevels":["low","medium","high","xhigh","max"],"cost":null,"contextWindow":null,)j"
            R"j("maxTokens":null,"capabilitiesKnown":true})j");
}

TEST(ModelCatalog, CustomEndpointRows) {
  struct Case {
    std::string settings;
    std::vector<std::tuple<std::string, bool, std::uint64_t, std::uint64_t>> rows;  // id, reasoning, context, max
  };
  const std::vector<Case> cases = {
      {R"({"baseUrl":"http://x","models":["m1",{"id":"m1","reasoning":true}],"manualModels":["m1"]})",
       {{"m1", false, 8192, 4096}}},
      {R"({"baseUrl":"http://x","models":[{"id":"m1","context":32000}],"overrides":{"m1":{"context":"large"}}})",
       {{"m1", false, 8192, 4096}}},
      {R"({"baseUrl":"http://x","manualModels":["m1"],"overrides":{"m1":{"context":100000}}})",
       {{"m1", false, 100000, 4096}}},
      {R"({"baseUrl":"http://x","models":[{"id":"a","reasoning":true,"maxTokens":9},"",5,{"id":7}],"manualModels":["b",3]})",
       {{"a", true, 8192, 9}, {"b", false, 8192, 4096}}},
      {R"({"baseUrl":"http://x","models":[{"id":"m1","context":32000}],"overrides":{"m1":{"context":128000}}})",
       {{"m1", false, 128000, 4096}}},
      {R"({"baseUrl":"http://x","models":[{"id":"a","context":8192.0},{"id":"b","context":1e4},{"id":"c","context":-1,"maxTokens":0}]})",
       {{"a", false, 8192, 4096}, {"b", false, 8192, 4096}, {"c", false, 8192, 0}}},
      {R"({"baseUrl":"http://x","models":[{"id":"m1","reasoning":"true","context":18446744073709551615}]})",
       {{"m1", false, 18446744073709551615ull, 4096}}},
      {R"({"baseUrl":"http://x","models":[{"id":"m1","maxTokens":7}],"manualModels":["m1"],"overrides":{"m1":5}})",
       {{"m1", false, 8192, 7}}},
      {R"({"baseUrl":"http://x","models":[{"id":"m1","context":32000}],"overrides":[{"m1":{"context":1}}]})",
       {{"m1", false, 32000, 4096}}},
      // An id past the bound, from a settings file edited by hand, is dropped from either list.
      {(R"({"baseUrl":"http://x","models":[")" + std::string(257, 'a') + R"("],"manualModels":[")" +
        std::string(257, 'b') + R"(",")" + std::string(256, 'c') + R"("]})"),
       {{std::string(256, 'c'), false, 8192, 4096}}},
      {R"({"baseUrl":"","models":["m1"]})", {}},
      {R"({"models":["m1"]})", {}},
  };
  for (const auto& c : cases) {
    const Json settings = Json::parse(c.settings);
    auto rows = read_custom_endpoint_models(&settings);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.settings;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto [id, reasoning, context, max] = c.rows[i];
      EXPECT_EQ(rows[i].id, id);
      EXPECT_EQ(rows[i].provider, "openai-compat");
      EXPECT_EQ(rows[i].reasoning, reasoning) << c.settings;
      EXPECT_EQ(rows[i].context_window, context) << c.settings;
      EXPECT_EQ(rows[i].max_output_tokens, max) << c.settings;
      EXPECT_EQ(rows[i].thinking_levels.size(), reasoning ? 7u : 1u);
      EXPECT_FALSE(rows[i].pricing);
    }
  }
  EXPECT_TRUE(read_custom_endpoint_models(nullptr).empty());
}

// A section that holds more models than are kept (a list saved before it was bounded, or
// edited by hand) gives only the first of them, and its cut is reported like a save's.
TEST(ModelCatalog, TheCustomEndpointsListIsBoundedAndItsCutReported) {
  Json settings = Json::parse(R"({"baseUrl":"http://x","models":[],"manualModels":["typed"]})");
  for (std::size_t i = 0; i < kKeptCustomModels + 500; ++i) settings["models"].push_back(Json{{"id", "m" + std::to_string(i)}});
  const auto rows = read_custom_endpoint_models(&settings);
  ASSERT_EQ(rows.size(), kKeptCustomModels + 1);
  EXPECT_EQ(rows[kKeptCustomModels - 1].id, "m" + std::to_string(kKeptCustomModels - 1));
  EXPECT_EQ(rows.back().id, "typed");
  auto cut = custom_models_cut(&settings);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kept, kKeptCustomModels);
  EXPECT_EQ(cut->listed, kKeptCustomModels + 500);

  struct Case {
    const char* section;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> cut;
  };
  const Case cases[] = {
      {R"({"baseUrl":"http://x","models":[{"id":"a"},{"id":"b"}],"modelsListed":5000})", std::pair<std::uint64_t, std::uint64_t>{2, 5000}},
      {R"({"baseUrl":"http://x","models":[{"id":"a"},{"id":"b"}],"modelsListed":2})", std::nullopt},
      {R"({"baseUrl":"http://x","models":[{"id":"a"}],"modelsListed":"many"})", std::nullopt},
      {R"({"baseUrl":"http://x","models":[{"id":"a"}],"modelsListed":-4})", std::nullopt},
      {R"({"baseUrl":"http://x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json section = Json::parse(c.section);
    const auto got = custom_models_cut(&section);
    ASSERT_EQ(got.has_value(), c.cut.has_value()) << c.section;
    if (got) {
      EXPECT_EQ(std::make_pair(got->kept, got->listed), *c.cut) << c.section;
    }
  }
  EXPECT_FALSE(custom_models_cut(nullptr));
}

TEST(ModelCatalog, SpecFromRow) {
  ModelSpec spec = resolve_model_spec(anthropic_builtin_models()[1]);
  EXPECT_EQ(spec.id, "claude-sonnet-4-5");
  EXPECT_EQ(spec.label, "Claude Sonnet 4.5");
  EXPECT_EQ(spec.inputs, (std::vector{InputKind::text, InputKind::image}));
  EXPECT_EQ(spec.max_output_tokens, 64000u);
  EngineCapabilities caps = spec_capabilities(spec);
  EXPECT_EQ(caps.context_window, 200000u);
  EXPECT_EQ(caps.thinking_levels.size(), 7u);
}

}  // namespace
}  // namespace corvanel::engine
