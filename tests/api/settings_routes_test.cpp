// GET /api/settings and PUT /api/settings/{section}: answers, refusals and the change event.
#include "app/event_bus.h"
#include "app/events.h"
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "engine/engine_source.h"
#include "store/atomic.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;

// Requests go straight into the handler that build_router returns, so these tests need no socket.
// Each test gets its own fixture, and with it a new temporary folder, state and event bus. Members
// are destroyed in reverse order, so the handler and the state go before the folder they were
// built on, and the runtime that ran the requests goes last.
class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
  }

  // A request without a body is also sent without a content type. With a body the type defaults to
  // JSON, and a test can pass another one to exercise the content type check.
  net::Response call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                     std::string type = "application/json") {
    // value_or on a named optional copies the text, so body still tells afterwards whether a
    // content type belongs on the request.
    auto request = launch_request(std::move(method), std::move(target), body.value_or(""),
                                  body ? std::optional(std::move(type)) : std::nullopt);
    return runtime.block_on(app(request));
  }
  // Takes a parsed value, so it can only send well-formed JSON. Cases that depend on exact or
  // broken text go through call() instead.
  net::Response put(std::string section, const Json& body) {
    return call("PUT", "/api/settings/" + section, body.dump());
  }
  // For JSON answers only. The 415 answer and the parse failure are plain text and are compared
  // through body_text().
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }
  static std::string error_of(const net::Response& r) { return json(r)["error"].get<std::string>(); }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

// The whole answer is compared as text. With no settings file the value is null. With one, the
// unusable "chat":1 is dropped and a chunk size of 10 is raised to 500, so reading repairs a value
// below the floor where a PUT refuses it.
TEST_F(SettingsRoutes, GetAnswersTheNormalisedDocumentOrNull) {
  EXPECT_EQ(call("GET", "/api/settings").body_text(), R"({"settings":null})");
  testing::write_file(state->services.settings_path, R"({"chat":1,"graph":{"extractionChunkTokens":10}})");
  EXPECT_EQ(call("GET", "/api/settings").body_text(), R"({"settings":{"graph":{"extractionChunkTokens":500}}})");
}

TEST_F(SettingsRoutes, PutWritesTheSectionAndPublishesOneEvent) {
  // Subscribing comes before the PUT, so that the event it publishes is waiting for this receiver.
  auto events = state->services.events.subscribe();
  const auto r = put("graph", Json::object());
  ASSERT_EQ(r.status, 200) << r.body_text();
  // An empty section is written as an empty object rather than left out, and the document gains
  // its version number.
  EXPECT_EQ(r.body_text(), R"({"settings":{"graph":{},"version":1}})");
  // This second event is a marker. Had the PUT published twice, the second receive would give
  // "settings-changed" again; with the marker the test needs no timeout to show that nothing else
  // came.
  app::publish_event(state->services.events, app::app_event::ChatsChanged{});
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "settings-changed");
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "chats-changed");
}

TEST_F(SettingsRoutes, RefusalsWriteNothingAndPublishNothing) {
  auto events = state->services.events.subscribe();
  // The body is raw text because spelling matters to some cases: 4096.0 has to reach the server
  // with its decimal point.
  struct Case {
    std::string section;
    std::string body;
    int status;
    std::string error;
  };
  // Some rows fix which check speaks first. A chunk size of 499 gets the floor message, while -5
  // gets the integer message although it is below the floor too. With both a bad "research" value
  // and the unknown key "web", the unknown key is reported.
  const Case cases[] = {
      {"Graph", "{}", 404,
       "unknown settings section \"Graph\"; supported: models, agent, appearance, graph, compaction, customProvider"},
      {"customProvider", "{}", 400, "customProvider is managed by /api/custom-provider, not the section PUT"},
      {"graph", "[]", 400, "the body must be the complete desired section object ({} clears it)"},
      {"graph", R"({"extractionChunkTokens":499})", 400,
       "graph.extractionChunkTokens below the floor of 500: every extraction run pays a fixed graph-carrying prompt "
       "overhead — sub-floor budgets burn money on penny-batches"},
      {"graph", R"({"extractionChunkTokens":4096.0})", 400, "extractionChunkTokens must be an integer"},
      {"graph", R"({"extractionChunkTokens":-5})", 400, "extractionChunkTokens must be an integer"},
      {"graph", R"({"rendering":1})", 400, "graph.rendering must be a boolean"},
      {"compaction", R"({"thresholdTokens":31999})", 400,
       "compaction.thresholdTokens below the floor of 32000: compaction keeps a ~20k-token recent tail — smaller "
       "budgets would re-summarize the tail every turn"},
      {"agent", R"({"tools":{"research":"yes"}})", 400, "agent.tools.research must be a boolean"},
      {"agent", R"({"tools":{"research":"yes","web":true}})", 400,
       "unknown tool key \"web\"; supported: research, demo, visual, pdf, scholar, explain"},
      {"agent", R"({"models":{"boss":{}}})", 400,
       "unknown agent role \"boss\"; supported: researcher, demoBuilder, visualMaker, extractor, auditor"},
      {"agent", R"({"citationStyle":"Harvard"})", 400,
       "agent.citationStyle: unknown citation style \"Harvard\"; supported: apa, mla, chicago"},
      {"agent", R"({"graphTools":{"enabled":"on"}})", 400, "agent.graphTools.enabled must be a boolean"},
      {"appearance", R"({"mode":"blue"})", 400, "appearance.mode must be \"dark\" or \"light\""},
      {"appearance", R"({"background":"#12345"})", 400, "invalid color \"#12345\": colors are 3- or 6-digit hex"},
      {"appearance", R"({"background":5})", 400, "background must be a hex color or null"},
      {"appearance", R"({"proseFontSize":25})", 400, "proseFontSize must be between 12 and 24"},
      {"appearance", R"({"proseFontSize":16.5})", 400, "proseFontSize must be an integer"},
      {"appearance", R"({"mdRendering":{"headingWeight":50}})", 400, "headingWeight must be between 100 and 900"},
      {"appearance", R"({"mdRendering":{"italicColor":1}})", 400, "italicColor must be a hex color or null"},
      {"models", R"({"strong":{"thinkingLevel":"low"}})", 400,
       "a settings slot write must carry a model (a thinking level alone cannot run)"},
      {"models", R"({"cheap":{"model":{"provider":"p","id":"i"},"thinkingLevel":"huge"}})", 400,
       "unknown thinking level \"huge\""},
      {"models", R"({"studentFallback":"no"})", 400, "studentFallback must be a boolean"},
  };
  // All cases run against one state, so the checks after the loop cover every refusal at once.
  for (const auto& c : cases) {
    const auto r = call("PUT", "/api/settings/" + c.section, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Comparing the whole object also shows that the answer holds nothing besides the error.
    EXPECT_EQ(json(r), (Json{{"error", c.error}})) << c.body;
  }
  // The file did not exist before the loop, so its absence means that no refused request got as
  // far as writing.
  EXPECT_FALSE(std::filesystem::exists(state->services.settings_path));
  // The marker event has to be the first one received; an event from any refusal would have come
  // before it.
  app::publish_event(state->services.events, app::app_event::ChatsChanged{});
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "chats-changed");
}

// These are the accepted sides of limits that the refusals test from the other side: 24 passes
// where 25 fails, 500 where 499 fails, and 32000 where 31999 fails.
TEST_F(SettingsRoutes, AcceptedValuesAndTheBodyReader) {
  // Colours may have three or six digits in either letter case, and null is accepted in place of a
  // colour.
  for (const char* body : {R"({"background":"#ABC"})", R"({"background":"#a1b2c3"})", R"({"background":null,"proseFontSize":24})"}) {
    EXPECT_EQ(call("PUT", "/api/settings/appearance", body).status, 200) << body;
  }
  EXPECT_EQ(call("PUT", "/api/settings/graph", R"({"extractionChunkTokens":500})").status, 200);
  EXPECT_EQ(call("PUT", "/api/settings/compaction", R"({"thresholdTokens":32000})").status, 200);
  const auto plain = call("PUT", "/api/settings/graph", "{}", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body_text(), "Expected request with `Content-Type: application/json`");
  // A type ending in +json counts as JSON, and a charset parameter after it does no harm.
  EXPECT_EQ(call("PUT", "/api/settings/graph", "{}", "application/merge-patch+json; charset=utf-8").status, 200);
  // A complete object followed by more text is still refused. Only the start of the message is
  // compared, since the rest is the detail of the parse failure.
  const auto broken = call("PUT", "/api/settings/graph", "{} x");
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(broken.body_text(), ::testing::StartsWith("Failed to parse the request body as JSON: "));
}

// Said as every other save's failure is: what failed, then the store's reason without the path.
TEST_F(SettingsRoutes, AFailedWriteAnswers500WithTheStoreReasonWithoutThePath) {
  {
    // A folder standing where the settings file belongs makes the write fail without any change to
    // permissions.
    std::filesystem::create_directories(state->services.settings_path);
    const auto r = put("graph", Json::object());
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(error_of(r), ::testing::StartsWith("your input could not be saved: I/O error: "));
    EXPECT_THAT(error_of(r), ::testing::Not(::testing::HasSubstr(state->services.data_dir.string())));
    // The folder is removed so that the next failure can come only from the write check installed
    // below.
    std::filesystem::remove(state->services.settings_path);
  }
  store::set_write_check_for_tests([](const std::filesystem::path&) { return std::make_error_code(std::errc::no_space_on_device); });
  const auto full = put("graph", Json::object());
  // The check is set through a free function and not on this state, so it is cleared right after
  // the one request, before it can fail the writes of later tests.
  store::set_write_check_for_tests({});
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(error_of(full), "your input could not be saved: I/O error: No space left on device");
}

}  // namespace
}  // namespace corvanel::api

namespace corvanel::api {
namespace {

// Lists one model with two thinking levels.
class OneModelSource final : public engine::EngineSource {
 public:
  // Every provider counts as configured, so the choice of model is what decides the answers below.
  bool provider_is_configured(std::string_view) const override { return true; }
  std::expected<engine::EnginePtr, std::string> open_background_engine(const engine::ModelRef&) const override {
    return std::unexpected("not in this test");
  }
  std::expected<engine::EnginePtr, std::string> open_engine(const engine::ModelRef&) const override {
    return std::unexpected("not in this test");
  }
  // The model offers low and high but not medium, which puts a request for medium exactly between
  // two supported levels.
  std::vector<engine::ModelInfo> list_models() const override {
    engine::ModelInfo info;
    info.provider = "anthropic-api";
    info.id = "claude-x";
    info.thinking_levels = {store::ThinkingLevel::low, store::ThinkingLevel::high};
    return {info};
  }
};

// Uses no fixture because the engine source has to be in the configuration before the state is
// built. The state and the Authorization header therefore share a token made here.
TEST(SettingsModelsRoute, ChecksTheChoiceAgainstTheEngineSourcesModels) {
  testing::TempDir dir;
  auto config = core_config(dir.path());
  config.engine_source = std::make_shared<OneModelSource>();
  auto state = new_app_state(std::move(config), std::string(64, 'e'));
  auto app = build_router(state);
  base::Runtime runtime(2);
  auto put = [&](const char* body) {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + std::string(64, 'e'));
    headers.set("Content-Type", "application/json");
    auto request = net::Request::make("PUT", "/api/settings/models", std::move(headers), body);
    auto response = runtime.block_on(app(request));
    return std::pair{response.status, Json::parse(response.body_text())};
  };

  // The provider is known but the model id is not, and the message lists what could be chosen as
  // provider:id.
  auto [refused, refusal] = put(R"({"strong":{"model":{"provider":"anthropic-api","id":"gone"}}})");
  EXPECT_EQ(refused, 400);
  EXPECT_EQ(refusal["error"], "unknown model anthropic-api:gone; supported: anthropic-api:claude-x");

  // An unsupported level is adjusted and not refused: medium is one step from both low and high,
  // the lower wins, and the answer shows the level as written.
  auto [accepted, written] = put(R"({"strong":{"model":{"provider":"anthropic-api","id":"claude-x"},"thinkingLevel":"medium"}})");
  EXPECT_EQ(accepted, 200) << written.dump();
  EXPECT_EQ(written["settings"]["models"]["strong"]["thinkingLevel"], "low");  // the nearest supported, lower on a tie
}

}  // namespace
}  // namespace corvanel::api
