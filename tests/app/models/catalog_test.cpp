// The model list over a whole state: what each provider's connection puts into the provider
// rows and the model rows (ChatGPT against the scripted account service, the Claude program as
// a scripted stand-in in the data folder, the custom endpoint from the settings), the slots and
// role choices read from settings.json, and the answer's key order.
#include "app/models/catalog.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "platform/clock.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/chatgpt_fixture.h"
#include "providers/connections/connect_claude_state.h"
#include "store/credentials/api_keys.h"
#include "store/paths.h"
#include "support/chatgpt_account_service.h"
#include "support/fake_claude.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> catalog_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// "provider:id" of every model row, in order.
std::vector<std::string> catalog_model_names(const Json& catalog) {
  std::vector<std::string> names;
  for (const Json& row : catalog["models"]) names.push_back(row["provider"].get<std::string>() + ":" + row["id"].get<std::string>());
  return names;
}

// "id=keyPresent" of every provider row, in order.
std::vector<std::string> catalog_provider_rows(const Json& catalog) {
  std::vector<std::string> rows;
  for (const Json& row : catalog["providers"]) {
    EXPECT_THAT(catalog_keys(row), ElementsAre("id", "envVar", "keyPresent"));
    rows.push_back(row["id"].get<std::string>() + "=" + (row["keyPresent"].get<bool>() ? "true" : "false"));
  }
  return rows;
}

Json listed_model(std::string slug) {
  return Json{{"visibility", "list"}, {"slug", std::move(slug)}, {"display_name", "GPT"}};
}

TEST(ModelRefJson, WhatASlotBecomes) {
  struct Case {
    std::string what;
    std::optional<Json> slot;
    std::optional<Json> ref;
  };
  const Json model{{"provider", "anthropic-api"}, {"id", "claude-sonnet-4-5"}};
  const std::vector<Case> cases = {
      {"no slot", std::nullopt, std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
      {"no model", Json{{"thinkingLevel", "high"}}, std::nullopt},
      {"model is a string", Json{{"model", "claude"}}, std::nullopt},
      {"provider is a number", Json{{"model", {{"provider", 3}, {"id", "x"}}}}, std::nullopt},
      {"no id", Json{{"model", {{"provider", "anthropic-api"}}}}, std::nullopt},
      {"no level", Json{{"model", model}}, Json{{"model", model}, {"thinkingLevel", nullptr}}},
      {"level of any type, other keys dropped", Json{{"x", 1}, {"thinkingLevel", 7}, {"model", model}},
       Json{{"model", model}, {"thinkingLevel", 7}}},
      {"extra model keys kept, empty texts pass",
       Json{{"model", {{"provider", ""}, {"id", ""}, {"label", "L"}}}, {"thinkingLevel", "low"}},
       Json{{"model", {{"provider", ""}, {"id", ""}, {"label", "L"}}}, {"thinkingLevel", "low"}}},
  };
  for (const auto& c : cases) {
    const auto ref = model_ref_json(c.slot);
    EXPECT_EQ(ref.has_value(), c.ref.has_value()) << c.what;
    if (ref && c.ref) {
      EXPECT_EQ(ref->dump(), c.ref->dump()) << c.what;  // the key order too
    }
  }
}

enum class ChatGpt { no_manager, signed_out, signed_in, list_failing };
enum class Claude { absent, pinned, signed_in, sign_in_unreadable, other_version, probe_failing };

struct World {
  ChatGpt chatgpt = ChatGpt::signed_out;
  Claude claude = Claude::absent;
  std::optional<std::string> custom_base_url;
};

// One whole state per world: its own data folder, account service and Claude program.
class CatalogWorld {
 public:
  explicit CatalogWorld(const World& world) {
    auto config = api::core_config(dir.path());
    // An account service at a plain-http address that is not loopback: no manager is made.
    config.chatgpt_endpoints.issuer = world.chatgpt == ChatGpt::no_manager ? "http://chatgpt.invalid" : service.issuer();
    config.chatgpt_endpoints.api_base = config.chatgpt_endpoints.issuer + "/v1";
    if (world.claude != Claude::absent) {
      const auto folder = store::cli_path(dir.path(), config.cli_release.version);
      std::filesystem::create_directories(folder);
      fake.emplace(folder,
                   world.claude == Claude::other_version ? "2.1.300" : config.cli_release.version);
      if (world.claude == Claude::probe_failing) fake->set_version_action("exit 3\n");
      if (world.claude == Claude::signed_in) {
        testing::FakeClaude::sign_in(store::claude_config_dir(dir.path()),
                                     R"({"loggedIn":true,"subscriptionType":"max","loginExpiresAt":"2027-01-01T00:00:00Z"})");
      }
      if (world.claude == Claude::sign_in_unreadable) fake->set_status_prelude("echo 'not json'; exit 0\n");
    }
    state = api::new_app_state(config, std::string(64, 'a'), rt.executor());
    if (world.chatgpt == ChatGpt::signed_in || world.chatgpt == ChatGpt::list_failing) {
      providers::chatgpt::testing::connect_test_account(*state->services.chatgpt, "access-1",
                                                        platform::unix_millis_now() + 3'600'000);
      if (world.chatgpt == ChatGpt::signed_in) {
        service.models(200, Json{{"data", {listed_model("gpt-5")}}});
      } else {
        service.models(500, Json{{"error", "down"}});
      }
    }
    Json settings = Json::object();
    if (world.custom_base_url) {
      settings["customProvider"] = Json{{"baseUrl", *world.custom_base_url}, {"models", {{{"id", "m1"}}}}};
    }
    testing::write_file(state->services.settings_path, settings.dump());
  }

  Json build() { return rt.block_on(build_model_catalog(api::services_handle(state))); }

  base::Runtime rt{3};
  testing::ScriptedAccountService service;
  testing::TempDir dir;
  std::optional<testing::FakeClaude> fake;
  std::shared_ptr<api::AppState> state;
};

TEST(ModelCatalog, ProviderStatesReachTheRows) {
  struct Case {
    std::string what;
    World world;
    std::vector<std::string> providers;
    std::vector<std::string> models;
  };
  const std::vector<Case> cases = {
      {"nothing connected, no manager", {ChatGpt::no_manager, Claude::absent, std::nullopt},
       {"anthropic-api=false", "claude-cli=false"}, {}},
      {"a manager without an account", {ChatGpt::signed_out, Claude::absent, std::nullopt},
       {"anthropic-api=false", "claude-cli=false", "chatgpt-subscription=false"}, {}},
      {"ChatGPT signed in: the live list is fetched for this answer",
       {ChatGpt::signed_in, Claude::absent, std::nullopt},
       {"anthropic-api=false", "claude-cli=false", "chatgpt-subscription=true"}, {"chatgpt-subscription:gpt-5"}},
      {"ChatGPT signed in, its list failing: the account stays, its models go",
       {ChatGpt::list_failing, Claude::absent, std::nullopt},
       {"anthropic-api=false", "claude-cli=false", "chatgpt-subscription=true"}, {}},
      {"the pinned program, not signed in", {ChatGpt::no_manager, Claude::pinned, std::nullopt},
       {"anthropic-api=false", "claude-cli=false"}, {}},
      {"the pinned program, signed in: detected by this very answer", {ChatGpt::no_manager, Claude::signed_in, std::nullopt},
       {"anthropic-api=false", "claude-cli=true"}, {"claude-cli:opus", "claude-cli:sonnet", "claude-cli:haiku"}},
      {"the sign-in probe failing", {ChatGpt::no_manager, Claude::sign_in_unreadable, std::nullopt},
       {"anthropic-api=false", "claude-cli=false"}, {}},
      {"another version installed", {ChatGpt::no_manager, Claude::other_version, std::nullopt},
       {"anthropic-api=false", "claude-cli=false"}, {}},
      {"the version probe failing", {ChatGpt::no_manager, Claude::probe_failing, std::nullopt},
       {"anthropic-api=false", "claude-cli=false"}, {}},
      {"a custom endpoint with a base address", {ChatGpt::no_manager, Claude::absent, "http://127.0.0.1:9/v1"},
       {"anthropic-api=false", "claude-cli=false", "openai-compat=true"}, {"openai-compat:m1"}},
      {"a custom endpoint with an empty base address", {ChatGpt::no_manager, Claude::absent, ""},
       {"anthropic-api=false", "claude-cli=false"}, {}},
  };
  for (const auto& c : cases) {
    CatalogWorld world(c.world);
    const Json catalog = world.build();
    EXPECT_THAT(catalog_keys(catalog), ElementsAre("models", "defaults", "rolePins", "slots", "providers")) << c.what;
    EXPECT_THAT(catalog_provider_rows(catalog), ElementsAreArray(c.providers)) << c.what;
    EXPECT_THAT(catalog_model_names(catalog), ElementsAreArray(c.models)) << c.what;
    EXPECT_EQ(catalog["providers"][0]["envVar"], "ANTHROPIC_API_KEY") << c.what;
    EXPECT_TRUE(catalog["providers"][1]["envVar"].is_null()) << c.what;
    const int fetched = c.world.chatgpt == ChatGpt::signed_in || c.world.chatgpt == ChatGpt::list_failing ? 1 : 0;
    EXPECT_EQ(world.service.model_requests.load(), fetched) << c.what;
  }
}

TEST(ModelCatalog, TheClaudeRefreshRecordsWhatTheProgramSays) {
  struct Case {
    Claude claude;
    bool install_ok;
    std::optional<std::string> detail;
    bool connected;
    std::optional<std::string> subscription;  // of the cached sign-in; none: no cached sign-in
  };
  const std::vector<Case> cases = {
      {Claude::absent, false, "not installed", false, std::nullopt},
      {Claude::pinned, true, std::nullopt, false, ""},
      {Claude::signed_in, true, std::nullopt, true, "max"},
      {Claude::sign_in_unreadable, true, std::nullopt, false, std::nullopt},
      {Claude::other_version, false, "on-disk version 2.1.300 \u2260 pin", false, std::nullopt},
      {Claude::probe_failing, false, "version check exited exit code: 3", false, std::nullopt},
  };
  for (const auto& c : cases) {
    CatalogWorld world({ChatGpt::no_manager, c.claude, std::nullopt});
    auto& claude = *world.state->services.claude;
    // Whatever an earlier probe left is replaced.
    claude.update([](auto& status) {
      status.install_detail = "stale";
      status.connected = true;
      status.sign_in = providers::connections::ClaudeSignInSummary{true, "pro", std::nullopt};
    });
    (void)world.build();
    const auto status = claude.snapshot();
    const int which = static_cast<int>(c.claude);
    EXPECT_EQ(status.install_ok, c.install_ok) << which;
    EXPECT_EQ(status.install_detail, c.detail) << which;
    EXPECT_EQ(status.connected, c.connected) << which;
    EXPECT_EQ(claude.available(), c.install_ok && c.connected) << which;
    EXPECT_EQ(status.sign_in.has_value(), c.subscription.has_value()) << which;
    if (status.sign_in && c.subscription) {
      EXPECT_EQ(status.sign_in->subscription_type.value_or(""), *c.subscription) << which;
    }
  }
}

TEST(ModelCatalog, ASignInMadeSinceTheLastAnswerShowsInTheNextOne) {
  CatalogWorld world({ChatGpt::no_manager, Claude::pinned, std::nullopt});
  EXPECT_THAT(catalog_provider_rows(world.build()), ElementsAre("anthropic-api=false", "claude-cli=false"));
  testing::FakeClaude::sign_in(store::claude_config_dir(world.dir.path()), R"({"loggedIn":true})");
  const Json signed_in = world.build();
  EXPECT_THAT(catalog_provider_rows(signed_in), ElementsAre("anthropic-api=false", "claude-cli=true"));
  EXPECT_THAT(catalog_model_names(signed_in), ElementsAre("claude-cli:opus", "claude-cli:sonnet", "claude-cli:haiku"));
  std::filesystem::remove(store::claude_config_dir(world.dir.path()) / "fake-auth.json");
  EXPECT_THAT(catalog_provider_rows(world.build()), ElementsAre("anthropic-api=false", "claude-cli=false"));
}

TEST(ModelCatalog, SlotsAndRoleChoicesComeFromTheSettingsOfThisRequest) {
  CatalogWorld world({ChatGpt::no_manager, Claude::absent, std::nullopt});
  const Json nothing = world.build();
  EXPECT_TRUE(nothing["defaults"].is_null());
  EXPECT_EQ(nothing["slots"].dump(), R"({"strong":null,"cheap":null,"vision":null})");
  EXPECT_EQ(nothing["rolePins"].dump(),
            R"({"researcher":null,"demoBuilder":null,"visualMaker":null,"extractor":null,"auditor":null})");

  testing::write_file(world.state->services.settings_path, R"({
    "models": {"strong": {"model": {"provider": "anthropic-api", "id": "claude-opus-4-1"}, "thinkingLevel": "high"},
               "cheap": {"model": {"provider": "openai-compat", "id": "m1"}},
               "vision": {"thinkingLevel": "low"}},
    "agent": {"models": {"visualMaker": {"model": {"provider": "chatgpt-subscription", "id": "gpt-5"}, "thinkingLevel": "low"},
                         "auditor": {"thinkingLevel": "max"}}}})");
  const Json set = world.build();
  const std::string strong = R"({"model":{"provider":"anthropic-api","id":"claude-opus-4-1"},"thinkingLevel":"high"})";
  EXPECT_EQ(set["defaults"].dump(), strong);
  EXPECT_EQ(set["slots"].dump(), R"({"strong":)" + strong +
                                     R"(,"cheap":{"model":{"provider":"openai-compat","id":"m1"},"thinkingLevel":null},)"
                                     R"("vision":null})");
  EXPECT_EQ(set["rolePins"]["researcher"].dump(),
            R"({"model":{"provider":"openai-compat","id":"m1"},"thinkingLevel":null,"slotUsed":"cheap"})");
  EXPECT_EQ(set["rolePins"]["visualMaker"].dump(),
            R"({"model":{"provider":"chatgpt-subscription","id":"gpt-5"},"thinkingLevel":"low","slotUsed":"vision"})");
  // The auditor's own slot names no model, but its level is the first one met.
  EXPECT_EQ(set["rolePins"]["auditor"].dump(),
            R"({"model":{"provider":"openai-compat","id":"m1"},"thinkingLevel":"max","slotUsed":"cheap"})");
  EXPECT_THAT(catalog_keys(set["rolePins"]), ElementsAre("researcher", "demoBuilder", "visualMaker", "extractor", "auditor"));

  // Without the fallback to the strong slot a vision role with no vision model has none.
  testing::write_file(world.state->services.settings_path, R"({
    "models": {"strong": {"model": {"provider": "anthropic-api", "id": "claude-opus-4-1"}}, "studentFallback": false}})");
  const Json no_fallback = world.build();
  EXPECT_TRUE(no_fallback["rolePins"]["visualMaker"].is_null());
  EXPECT_TRUE(no_fallback["rolePins"]["researcher"].is_null());
  EXPECT_EQ(no_fallback["defaults"], no_fallback["slots"]["strong"]);

  // A damaged settings file reads as the defaults.
  testing::write_file(world.state->services.settings_path, "{not json");
  const Json damaged = world.build();
  EXPECT_TRUE(damaged["defaults"].is_null());
}

TEST(ModelCatalog, AStoredAnthropicKeyListsItsModels) {
  CatalogWorld world({ChatGpt::no_manager, Claude::absent, std::nullopt});
  ASSERT_TRUE(world.state->services.api_keys->set_api_key("ANTHROPIC_API_KEY", "sk-ant-test-0123456789"));
  const Json catalog = world.build();
  EXPECT_THAT(catalog_provider_rows(catalog), ElementsAre("anthropic-api=true", "claude-cli=false"));
  EXPECT_THAT(catalog_model_names(catalog), ElementsAre("anthropic-api:claude-opus-4-1", "anthropic-api:claude-sonnet-4-5",
                                                "anthropic-api:claude-haiku-4-5"));
  // No answer carries a key.
  EXPECT_EQ(catalog.dump().find("sk-ant-test"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::app
