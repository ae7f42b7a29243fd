// PUT /api/chats/{id}, PUT /api/chats/{id}/settings, the key routes, GET /api/search and
// GET /api/security over the real router.
#include "api/router.h"
#include "api/state.h"
#include "app/event_bus.h"
#include "app/settings/provider_keys.h"
#include "app/sessions/records.h"
#include "base/async/runtime.h"
#include "engine/engine_source.h"
#include "store/credentials/api_keys.h"
#include "store/secrets/chunked.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/fake_keyring.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;
using store::ThinkingLevel;

// The model list the settings route checks against; no engine opens.
class ListedModelSource final : public engine::EngineSource {
 public:
  bool provider_is_configured(std::string_view provider) const override { return provider == "anthropic-api"; }
  std::expected<engine::EnginePtr, std::string> open_background_engine(const engine::ModelRef&) const override {
    return std::unexpected("no engine in this test");
  }
  std::expected<engine::EnginePtr, std::string> open_engine(const engine::ModelRef&) const override {
    return std::unexpected("no engine in this test");
  }
  std::vector<engine::ModelInfo> list_models() const override {
    engine::ModelInfo low_high{.provider = "p", .id = "lh"};
    low_high.thinking_levels = {ThinkingLevel::low, ThinkingLevel::high};
    engine::ModelInfo plain{.provider = "p", .id = "plain"};
    engine::ModelInfo all{.provider = "q", .id = "all"};
    all.thinking_levels = {ThinkingLevel::off,  ThinkingLevel::minimal, ThinkingLevel::low, ThinkingLevel::medium,
                           ThinkingLevel::high, ThinkingLevel::xhigh,   ThinkingLevel::max};
    return {low_high, plain, all};
  }
};

class SessionKeyRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ANTHROPIC_API_KEY");
    auto config = core_config(dir.path());
    config.engine_source = std::make_shared<ListedModelSource>();
    if (with_keychain) {
      config.secret_backend = std::make_shared<store::secrets::Chunked>(keyring, store::secrets::kKeyringEntryLimit);
    }
    state = new_app_state(std::move(config), kLaunch);
    app = build_router(state);
  }
  void TearDown() override { ::unsetenv("ANTHROPIC_API_KEY"); }

  net::Response call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    auto request = launch_request(std::move(method), std::move(target), body.value_or(""),
                                  body ? std::optional<std::string>("application/json") : std::nullopt);
    return runtime.block_on(app(request));
  }
  void save_chat(std::string id, std::optional<store::session::SessionModelSettings> settings = std::nullopt) {
    auto record = app::new_session_record(id, "Old title", "2026-01-01T00:00:00.000Z");
    record.settings = std::move(settings);
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  store::session::SessionRecord stored(const std::string& id) {
    auto loaded = state->services.chats->load_session(id);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? std::move(**loaded) : store::session::SessionRecord{};
  }

  bool with_keychain = true;
  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<testing::FakeKeyring> keyring = std::make_shared<testing::FakeKeyring>();
  std::shared_ptr<AppState> state;
  net::Handler app;
};

struct RouteCase {
  std::string target;
  std::optional<std::string> body;
  int status;
  std::string answer;
};

TEST_F(SessionKeyRoutes, RenameRefusals) {
  save_chat("c1");
  const RouteCase cases[] = {
      {"/api/chats/c1", R"({})", 400, R"({"error":"title must be non-empty after trim"})"},
      {"/api/chats/c1", R"({"title":5})", 400, R"({"error":"title must be non-empty after trim"})"},
      {"/api/chats/c1", R"({"title":" \t\u3000\n"})", 400, R"({"error":"title must be non-empty after trim"})"},
      {"/api/chats/c1", R"([])", 400, R"({"error":"title must be non-empty after trim"})"},
      // The title is checked before the session is looked up.
      {"/api/chats/nope", R"({"title":" "})", 400, R"({"error":"title must be non-empty after trim"})"},
      {"/api/chats/nope", R"({"title":"New"})", 404, R"({"error":"unknown session","code":"not_found"})"},
      {"/api/chats/a.b", R"({"title":"New"})", 404, R"({"error":"unknown session","code":"not_found"})"},
  };
  for (const auto& c : cases) {
    const auto r = call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << *c.body;
    EXPECT_EQ(r.body_text(), c.answer) << c.target << " " << *c.body;
  }
  EXPECT_EQ(stored("c1").title, "Old title");
  EXPECT_EQ(call("PUT", "/api/chats/c1", "{nope").status, 400);  // the request layer's refusal
}

TEST_F(SessionKeyRoutes, RenameStoresTheTrimmedTitleAsTheLearnersAndAnnounces) {
  save_chat("c1");
  auto events = state->services.events.subscribe();
  const auto r = call("PUT", "/api/chats/c1", R"({"title":"\u00a0 Cells  and energy \n"})");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(r.body_text(), R"({"title":"Cells  and energy"})");
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "chats-changed");
  const auto record = stored("c1");
  EXPECT_EQ(record.title, "Cells  and energy");
  EXPECT_EQ(record.title_source, store::session::TitleSource::user);
  EXPECT_EQ(record.updated_at, "2026-01-01T00:00:00.000Z");
}

TEST_F(SessionKeyRoutes, ARenameThatCannotBeReadOrWrittenIsAnError) {
  // A folder in place of the record: neither read nor replaced, also for root.
  std::filesystem::create_directories(dir / "chats" / "c2.json");
  const auto r = call("PUT", "/api/chats/c2", R"({"title":"New"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body_text().starts_with(R"({"error":"the session could not be read: )")) << r.body_text();
  EXPECT_EQ(r.body_text().find(dir.path().string()), std::string::npos) << r.body_text();
}

TEST_F(SessionKeyRoutes, SettingsRefusals) {
  save_chat("c1");
  const std::string supported = "supported: p:lh, p:plain, q:all";
  const RouteCase cases[] = {
      // The session is looked up before the body is judged.
      {"/api/chats/nope/settings", R"(5)", 404, R"({"error":"unknown session","code":"not_found"})"},
      {"/api/chats/c1/settings", R"(5)", 400, R"({"error":"the body must be the complete settings object"})"},
      {"/api/chats/c1/settings", R"([])", 400, R"({"error":"the body must be the complete settings object"})"},
      {"/api/chats/c1/settings", R"({"model":{"provider":"p"}})", 400,
       R"({"error":"unknown model p:; )" + supported + R"("})"},
      {"/api/chats/c1/settings", R"({"model":{"provider":" p","id":"lh"}})", 400,
       R"({"error":"unknown model  p:lh; )" + supported + R"("})"},
      {"/api/chats/c1/settings", R"({"model":"p:lh"})", 400, R"({"error":"unknown model :; )" + supported + R"("})"},
      {"/api/chats/c1/settings", R"({"thinkingLevel":"High"})", 400,
       R"({"error":"unknown thinking level \"High\"; supported: off, minimal, low, medium, high, xhigh, max"})"},
      {"/api/chats/c1/settings", R"({"thinkingLevel":"a\"b"})", 400,
       R"({"error":"unknown thinking level \"a\\\"b\"; supported: off, minimal, low, medium, high, xhigh, max"})"},
  };
  for (const auto& c : cases) {
    const auto r = call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << *c.body;
    EXPECT_EQ(r.body_text(), c.answer) << *c.body;
  }
  EXPECT_FALSE(stored("c1").settings);
}

TEST_F(SessionKeyRoutes, SettingsAreReplacedAndLevelsClampedToTheModel) {
  store::session::SessionModelSettings own{store::session::ModelRef{"p", "lh"}, "high", {}};
  own.extra.emplace("keep", Json(1));
  save_chat("c1", own);
  testing::write_file(state->services.settings_path, R"({"models":{"strong":{"model":{"provider":"q","id":"all"}}}})");
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"model":{"provider":"p","id":"lh"},"thinkingLevel":"medium"})",
       R"({"settings":{"model":{"provider":"p","id":"lh"},"thinkingLevel":"low"}})"},  // a tie goes lower
      {R"({"model":{"provider":"p","id":"lh"},"thinkingLevel":"max"})",
       R"({"settings":{"model":{"provider":"p","id":"lh"},"thinkingLevel":"high"}})"},
      {R"({"model":{"provider":"p","id":"plain"},"thinkingLevel":"max","x":1})",
       R"({"settings":{"model":{"provider":"p","id":"plain"},"thinkingLevel":"off"}})"},
      // Without a model in the body the level is clamped against the session's own model
      // (p:plain, stored by the case before) and stored alone.
      {R"({"thinkingLevel":"high"})", R"({"settings":{"thinkingLevel":"off"}})"},
      // The session now names no model: the strong slot's model decides.
      {R"({"thinkingLevel":"xhigh"})", R"({"settings":{"thinkingLevel":"xhigh"}})"},
      {R"({"thinkingLevel":3})", R"({"settings":null})"},
      {R"({"model":null})", R"({"settings":null})"},
      {R"({})", R"({"settings":null})"},
  };
  for (const auto& c : cases) {
    const auto r = call("PUT", "/api/chats/c1/settings", c.body);
    EXPECT_EQ(r.status, 200) << c.body << r.body_text();
    EXPECT_EQ(r.body_text(), c.answer) << c.body;
    const auto record = stored("c1");
    EXPECT_EQ(store::session::serialize_session_model_settings(record.settings).dump(),
              Json::parse(c.answer)["settings"].dump())
        << c.body;
    EXPECT_EQ(record.updated_at, "2026-01-01T00:00:00.000Z");
  }
}

TEST_F(SessionKeyRoutes, KeyListWithNothingStoredShowsTheProviderOnly) {
  const auto r = call("GET", "/api/keys");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(r.body_text(),
            R"({"keys":[],"providers":[{"id":"anthropic-api","envVar":"ANTHROPIC_API_KEY","label":"Anthropic"}]})");
  ::setenv("ANTHROPIC_API_KEY", "", 1);  // empty counts as unset
  EXPECT_EQ(Json::parse(call("GET", "/api/keys").body_text())["keys"].size(), 0u);
}

TEST_F(SessionKeyRoutes, KeyWritesAndTheirRows) {
  const RouteCase cases[] = {
      {"/api/keys/anthropic-api", R"({"value":"sk-ant-0123456789"})", 404,
       R"({"error":"anthropic-api is not a writable key"})"},
      {"/api/keys/anthropic_api_key", R"({"value":"sk-ant-0123456789"})", 404,
       R"({"error":"anthropic_api_key is not a writable key"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"({"value":5})", 400,
       R"({"error":"the field \"value\" is missing: the key goes in \"value\", as text"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"([])", 400,
       R"({"error":"the field \"value\" is missing: the key goes in \"value\", as text"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"({"key":"sk-ant-0123456789"})", 400,
       R"({"error":"the field \"value\" is missing: the key goes in \"value\", as text"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"({"value":" \n "})", 400,
       R"({"error":"the key must be a single token with no whitespace"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"({"value":"sk-ant 0123456789"})", 400,
       R"({"error":"the key must be a single token with no whitespace"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"({"value":"sk-ant\u00a00123456789"})", 400,
       R"({"error":"the key must be a single token with no whitespace"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"({"value":"  12345678901 "})", 400,
       R"({"error":"the key looks truncated (fewer than 12 characters) — paste the whole value"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"({"value":"sk-ant-\u00010123456789"})", 400,
       R"({"error":"the API key must not contain control characters or line breaks"})"},
      {"/api/keys/ANTHROPIC_API_KEY", R"({"value":"\n 1234567890ab\r\n"})", 200,
       R"({"status":{"id":"ANTHROPIC_API_KEY","info":null,"present":true,"masked":{"last4":"90ab","length":12},)"
       R"("source":"file","shadowedByEnv":false}})"},
  };
  for (const auto& c : cases) {
    const auto r = call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << *c.body;
    EXPECT_EQ(r.body_text(), c.answer) << c.target << " " << *c.body;
  }
  const auto kept = state->services.api_keys->read_api_key("ANTHROPIC_API_KEY");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "1234567890ab");
  EXPECT_FALSE(Json::parse(testing::read_file(dir / "auth.json")).contains("ANTHROPIC_API_KEY"));  // in the keychain
  EXPECT_EQ(call("DELETE", "/api/keys/anthropic-api").status, 404);

  // The environment's value wins over the stored one and shadows it; multi-byte characters
  // count once.
  ::setenv("ANTHROPIC_API_KEY", "env-key-\u00e9\u00e9\u00e9x", 1);
  const Json listed = Json::parse(call("GET", "/api/keys").body_text());
  EXPECT_EQ(listed["keys"],
            Json::parse(R"([{"id":"ANTHROPIC_API_KEY","info":"Anthropic","present":true,"masked":{"last4":"\u00e9\u00e9\u00e9x","length":12},)"
                        R"("source":"env","shadowedByEnv":true}])"));

  const auto removed = call("DELETE", "/api/keys/ANTHROPIC_API_KEY");
  ASSERT_EQ(removed.status, 200) << removed.body_text();
  EXPECT_EQ(Json::parse(removed.body_text())["status"]["source"], "env");
  EXPECT_EQ(Json::parse(removed.body_text())["status"]["shadowedByEnv"], false);
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_EQ(call("DELETE", "/api/keys/ANTHROPIC_API_KEY").body_text(),
            R"({"status":{"id":"ANTHROPIC_API_KEY","info":null,"present":false,"masked":null,"source":"none","shadowedByEnv":false}})");
}

TEST_F(SessionKeyRoutes, OtherStoredKeysFollowInByteOrderAndTheBindingNever) {
  testing::write_file(dir / "auth.json",
                      R"({"ZED_KEY":"zzz","CORVANEL_CUSTOM_BINDING":"{}","CORVANEL_CUSTOM_API_KEY":"custom-key-1",)"
                      R"("ANTHROPIC_API_KEY":"abc","B_KEY":"bbbbb"})");
  const Json keys = Json::parse(call("GET", "/api/keys").body_text())["keys"];
  std::vector<std::string> ids;
  for (const auto& row : keys) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"ANTHROPIC_API_KEY", "B_KEY", "CORVANEL_CUSTOM_API_KEY", "ZED_KEY"}));
  EXPECT_EQ(keys[0]["masked"].dump(), R"({"last4":"abc","length":3})");
  EXPECT_EQ(keys[2]["masked"].dump(), R"({"last4":null,"length":12})");
  EXPECT_TRUE(keys[3]["info"].is_null());
}

TEST_F(SessionKeyRoutes, AnUnreadableCredentialStoreIsAnErrorNotNoKey) {
  ASSERT_EQ(call("PUT", "/api/keys/ANTHROPIC_API_KEY", R"({"value":"sk-ant-0123456789"})").status, 200);
  keyring->fail_reads_of = "";
  const auto listed = call("GET", "/api/keys");
  EXPECT_EQ(listed.status, 500) << listed.body_text();
  EXPECT_TRUE(listed.body_text().starts_with(R"({"error":"the stored keys could not be read: )")) << listed.body_text();
  const auto written = call("PUT", "/api/keys/ANTHROPIC_API_KEY", R"({"value":"sk-ant-9876543210"})");
  EXPECT_EQ(written.status, 500) << written.body_text();
  EXPECT_EQ(listed.body_text().find("sk-ant"), std::string::npos);
  EXPECT_EQ(written.body_text().find("sk-ant"), std::string::npos);
  // A damaged key file is as much a failure as a keychain that does not answer.
  keyring->fail_reads_of.reset();
  testing::write_file(dir / "auth.json", "{not json");
  EXPECT_EQ(call("GET", "/api/keys").status, 500);
  keyring->fail_writes_of = "";
  testing::write_file(dir / "auth.json", "{}");
  const auto failed = call("PUT", "/api/keys/ANTHROPIC_API_KEY", R"({"value":"sk-ant-0123456789"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body_text().starts_with(R"({"error":"your input could not be saved: )")) << failed.body_text();
}

TEST_F(SessionKeyRoutes, SearchAndSecurityReports) {
  EXPECT_EQ(call("GET", "/api/search").body_text(),
            R"({"available":true,"engine":"duckduckgo","reason":"keyless engine; results may be rate-limited"})");
  EXPECT_EQ(call("GET", "/api/security").body_text(), R"({"secretStorage":"keychain","keychainName":"fake keychain"})");
}

// The provider rows the model list starts with ask the engine source whether a key is usable.
TEST_F(SessionKeyRoutes, ModelProviderRowsFollowTheKeyTable) {
  EXPECT_EQ(app::model_provider_rows(state->services).dump(),
            R"([{"id":"anthropic-api","envVar":"ANTHROPIC_API_KEY","keyPresent":true}])");
}

class FileSecretRoutes : public SessionKeyRoutes {
 protected:
  FileSecretRoutes() { with_keychain = false; }
};

TEST_F(FileSecretRoutes, WithoutAKeychainSecretsAreFiles) {
  EXPECT_EQ(call("GET", "/api/security").body_text(), R"({"secretStorage":"file","keychainName":null})");
  ASSERT_EQ(call("PUT", "/api/keys/ANTHROPIC_API_KEY", R"({"value":"sk-ant-0123456789"})").status, 200);
  EXPECT_EQ(Json::parse(testing::read_file(dir / "auth.json"))["ANTHROPIC_API_KEY"], "sk-ant-0123456789");
  EXPECT_EQ(std::filesystem::status(dir / "auth.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Paths under the groups of these routes that name no route answer the JSON 404, never the
// user interface's page.
TEST_F(SessionKeyRoutes, UnknownPathsUnderTheseGroupsAreJson404) {
  for (std::string target : {"/api/chats/c1/settings/x", "/api/chats/c1/x", "/api/keys/ANTHROPIC_API_KEY/x",
                             "/api/keys/", "/api/search/x", "/api/security/x", "/api/securityx", "/api/key"}) {
    for (std::string method : {"GET", "PUT", "DELETE"}) {
      const auto r = call(method, target);
      EXPECT_EQ(r.status, 404) << method << " " << target;
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << target;
      EXPECT_EQ(Json::parse(r.body_text())["code"], "not_found") << target;
    }
  }
}

}  // namespace
}  // namespace corvanel::api
