#include "providers/chatgpt/catalog.h"

#include "base/async/runtime.h"
#include "platform/clock.h"
#include "providers/chatgpt_fixture.h"
#include "support/chatgpt_account_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace corvanel::providers::chatgpt {
namespace {

using engine::ThinkingLevel;
using Inputs = ChatGptCatalogEntry::Inputs;

Json listed(Json extra = Json::object()) {
  Json entry{{"visibility", "list"}, {"slug", "gpt-5"}, {"display_name", "GPT-5"}};
  for (const auto& [key, value] : extra.items()) entry[key] = value;
  return entry;
}

TEST(CatalogEntries, WhichElementsAreUsed) {
  struct Case {
    std::string what;
    Json element;
    bool used;
  };
  Json no_visibility = listed();
  no_visibility.erase("visibility");
  Json no_name = listed();
  no_name.erase("display_name");
  const std::vector<Case> cases = {
      {"listed", listed(), true},
      {"hidden", listed({{"visibility", "hide"}}), false},
      {"no visibility", no_visibility, false},
      {"capital List", listed({{"visibility", "List"}}), false},
      {"empty slug", listed({{"slug", ""}}), false},
      {"no display name", no_name, false},
      {"empty display name", listed({{"display_name", ""}}), true},
      {"not an object", Json::array({1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_catalog_entry(c.element).has_value(), c.used) << c.what;
}

TEST(CatalogEntries, ContextWindows) {
  struct Case {
    Json members;
    std::optional<std::uint64_t> window;
  };
  const std::vector<Case> cases = {
      {{{"context_window", 200000}, {"effective_context_window_percent", 95}}, 190000},
      {{{"context_window", 200000}, {"effective_context_window_percent", 0}}, 200000},
      {{{"context_window", 200000}, {"effective_context_window_percent", 101}}, 200000},
      {{{"context_window", 200000}, {"effective_context_window_percent", 50.0}}, 200000},
      {{{"context_window", 1}, {"effective_context_window_percent", 50}}, std::nullopt},
      {{{"context_window", 0}}, std::nullopt},
      {{{"context_window", 128000.0}}, std::nullopt},
      {{{"context_window", -5}}, std::nullopt},
      {{{"context_window", "128000"}}, std::nullopt},
      {{{"context_window", 9007199254740991ull}}, 9007199254740991ull},
      {{{"context_window", 9007199254740992ull}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_context_window(c.members), c.window) << c.members.dump();
}

TEST(CatalogEntries, ImageInputAndReasoningLevels) {
  EXPECT_EQ(catalog_image_input(Json{{"input_modalities", {"text", "image"}}}), Inputs::text_and_image);
  EXPECT_EQ(catalog_image_input(Json{{"input_modalities", {"text"}}}), Inputs::text_only);
  EXPECT_EQ(catalog_image_input(Json{{"input_modalities", {"Image"}}}), Inputs::text_only);
  EXPECT_EQ(catalog_image_input(Json{{"input_modalities", Json::array()}}), Inputs::text_only);
  EXPECT_EQ(catalog_image_input(Json::object()), Inputs::unstated);

  using Levels = std::optional<std::vector<ThinkingLevel>>;
  EXPECT_EQ(catalog_reasoning_levels(Json{{"supported_reasoning_levels", Json::array()}}), Levels({ThinkingLevel::off}));
  Json mixed{{"supported_reasoning_levels",
              Json::array({Json{{"effort", "high"}}, Json{{"effort", "low"}}, "medium", Json{{"effort", "high"}}})}};
  EXPECT_EQ(catalog_reasoning_levels(mixed), Levels({ThinkingLevel::low, ThinkingLevel::medium, ThinkingLevel::high}));
  EXPECT_EQ(catalog_reasoning_levels(Json{{"supported_reasoning_levels", {Json{{"effort", "none"}}}}}), std::nullopt);
  EXPECT_EQ(catalog_reasoning_levels(Json{{"supported_reasoning_levels", "high"}}), std::nullopt);
  EXPECT_EQ(parse_reasoning_effort("xhigh"), ThinkingLevel::xhigh);
  EXPECT_EQ(parse_reasoning_effort("High"), std::nullopt);
  EXPECT_EQ(parse_reasoning_effort("off"), std::nullopt);
}

class CatalogFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints.issuer = service.issuer();
    endpoints.api_base = service.issuer() + "/v1";
    manager = testing::make_test_manager(rt.executor(), endpoints, dir / "chatgpt-credentials.json");
    testing::connect_test_account(*manager, "access-1", platform::unix_millis_now() + 3'600'000);
  }
  ChatGptState state() {
    return manager->with_state([](ChatGptState& s) { return s; });
  }
  std::optional<ChatGptErrorKind> fetch() { return rt.block_on(refresh_chatgpt_catalog(manager)); }

  base::Runtime rt{2};
  corvanel::testing::ScriptedAccountService service;
  corvanel::testing::TempDir dir;
  ChatGptEndpoints endpoints;
  ChatGptManagerPtr manager;
};

TEST_F(CatalogFetch, AnswersAndTheirOutcome) {
  struct Case {
    std::string what;
    int status;
    Json body;
    std::size_t entries;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"two listed, one hidden", 200, Json{{"data", {listed(), listed({{"slug", "o3"}}), listed({{"visibility", "hide"}})}}}, 2,
       false},
      {"empty data", 200, Json{{"data", Json::array()}}, 0, false},
      {"models instead of data", 200, Json{{"models", {listed()}}}, 1, false},
      {"data null beside models", 200, Json{{"data", nullptr}, {"models", {listed()}}}, 0, true},
      {"no list", 200, Json{{"other", 1}}, 0, true},
      {"refused", 401, Json{{"error", "no"}}, 0, true},
      {"a list past every limit", 200, Json{{"data", {listed({{"display_name", std::string(2 << 20, 'x')}})}}}, 0, true},
  };
  for (const auto& c : cases) {
    service.models(200, Json{{"data", {listed()}}});  // a list to replace first
    ASSERT_EQ(fetch(), std::nullopt);
    service.models(c.status, c.body);
    const auto before = state();
    EXPECT_EQ(fetch(), c.failed ? std::optional(ChatGptErrorKind::Catalog) : std::nullopt) << c.what;
    const auto after = state();
    EXPECT_EQ(after.catalog.size(), c.entries) << c.what;
    EXPECT_EQ(after.catalog_error, c.failed ? std::optional(ChatGptErrorKind::Catalog) : std::nullopt) << c.what;
    EXPECT_EQ(after.record.account->tokens->access_token, "access-1") << c.what;  // the tokens stay
    EXPECT_GT(after.revision, before.revision) << c.what;
  }
  auto requests = service.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/v1/models");
  EXPECT_EQ(requests.back().header("authorization"), "Bearer access-1");
  EXPECT_EQ(requests.back().header("accept"), "application/json");
}

TEST_F(CatalogFetch, TheSameListLeavesTheChangeCounterAlone) {
  service.models(200, Json{{"data", {listed()}}});
  ASSERT_EQ(fetch(), std::nullopt);
  const auto first = state().catalog_generation;
  ASSERT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(state().catalog_generation, first);
  service.models(200, Json{{"data", {listed({{"display_name", "GPT-5 (new)"}})}}});
  ASSERT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(state().catalog_generation, first + 1);
}

TEST_F(CatalogFetch, WithoutAnAccountTheListIsClearedAndNothingIsAsked) {
  manager->with_state([](ChatGptState& s) {
    s.record.account.reset();
    s.catalog = {{"gpt-5", "GPT-5"}};
    s.catalog_error = ChatGptErrorKind::Catalog;
  });
  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_TRUE(state().catalog.empty());
  EXPECT_EQ(state().catalog_error, std::nullopt);
  EXPECT_EQ(service.model_requests.load(), 0);
}

TEST_F(CatalogFetch, AnExpiringTokenIsRefreshedFirstAndARejectionEndsTheFetch) {
  testing::connect_test_account(*manager, "access-1", platform::unix_millis_now() + 30'000);
  service.answer(400, Json{{"error", "invalid_grant"}});
  EXPECT_EQ(fetch(), ChatGptErrorKind::Expired);
  EXPECT_TRUE(state().catalog.empty());
  EXPECT_EQ(state().catalog_error, ChatGptErrorKind::Catalog);
  EXPECT_EQ(service.model_requests.load(), 0);
  EXPECT_FALSE(state().record.account->tokens);
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
