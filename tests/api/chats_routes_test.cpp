// GET /api/chats, POST /api/chats and GET /api/chats/{id} over the real router.
#include "app/event_bus.h"
#include "api/router.h"
#include "app/sessions/actions.h"
#include "app/sessions/records.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;

class ChatsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
  }

  net::Response call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    auto request = launch_request(std::move(method), std::move(target), body.value_or(""),
                                  body ? std::optional<std::string>("application/json") : std::nullopt);
    return runtime.block_on(app(request));
  }
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }
  void save(store::session::SessionRecord record) { ASSERT_TRUE(state->services.chats->save_session(record)); }
  store::session::SessionRecord chat(std::string id, std::optional<std::string> updated, std::vector<Json> messages = {},
                                     std::optional<std::string> kind = std::nullopt) {
    auto record = testing::session_with(std::move(messages), std::move(kind));
    record.id = std::move(id);
    record.title = "T " + record.id;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = std::move(updated);
    return record;
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    const Json answer = json(call("GET", "/api/chats"));
    for (const auto& row : answer["chats"]) ids.push_back(row["id"]);
    return ids;
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(ChatsRoutes, ListIsNewestFirstAndSkipsWhatDoesNotRead) {
  EXPECT_EQ(call("GET", "/api/chats").body_text(), R"({"chats":[]})");  // no chats folder yet
  save(chat("a", "2026-01-02T00:00:00.000Z"));
  save(chat("b", "2026-01-03T00:00:00.000Z"));
  save(chat("c", "2026-01-02T00:00:00.000Z"));
  save(chat("d", std::nullopt));
  save(chat("e", std::nullopt));
  testing::write_file(dir.path() / "chats" / "broken.json", "{not json");
  testing::write_file(dir.path() / "chats" / "b b.json", "{}");
  testing::write_file(dir.path() / "chats" / "notes.txt", "{}");
  const auto r = call("GET", "/api/chats");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "a", "c", "d", "e"}));
}

// A chats folder that cannot be read is a failed read, not lost input; the answer names no
// server path and nothing is written in its place.
TEST_F(ChatsRoutes, AListThatCannotBeReadSaysSo) {
  std::filesystem::remove_all(dir.path() / "chats");
  testing::write_file(dir.path() / "chats", "a file where the folder goes");
  const auto r = call("GET", "/api/chats");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body_text(), R"({"error":"the sessions could not be listed: I/O error: Not a directory"})");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "chats"));
}

TEST_F(ChatsRoutes, ListRowShape) {
  auto practice = chat("p1", "2026-01-02T00:00:00.000Z",
                       {testing::assistant("a1", {testing::tool_call("q1", "problem", {{"prompt", "2+2?"}})}),
                        testing::tool_result("r1", "q1", "problem")},
                       "practice");
  practice.attachments_bytes = 77;
  practice.settings = store::session::SessionModelSettings{store::session::ModelRef{"p", "m"}, "high", {}};
  save(practice);
  save(chat("t1", "2026-01-01T00:00:00.000Z",
            {testing::assistant("a1", {testing::tool_call("q1", "quiz", {{"question", "?"}})})}, "Practice"));
  auto turn = state->services.live_turns.begin_live_turn("p1");
  state->services.live_turns.set_compacting("t1", true);

  const Json rows = json(call("GET", "/api/chats"))["chats"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"p1","title":"T p1","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-02T00:00:00.000Z",)"
            R"("kind":"practice","messageCount":2,"phase":"practice","pendingQuestion":false,"pendingProblem":true,)"
            R"("settings":{"model":{"provider":"p","id":"m"},"thinkingLevel":"high"},"busy":true,"compacting":false,)"
            R"("attachmentsBytes":77})");
  EXPECT_EQ(rows[1]["kind"], "teach");  // only the exact word makes a practice session
  EXPECT_EQ(rows[1]["phase"], "probe");
  EXPECT_EQ(rows[1]["pendingQuestion"], true);
  EXPECT_EQ(rows[1]["pendingProblem"], false);
  EXPECT_TRUE(rows[1]["settings"].is_null());
  EXPECT_EQ(rows[1]["busy"], false);
  EXPECT_EQ(rows[1]["compacting"], true);

  state->services.live_turns.end_live_turn("p1");
  EXPECT_EQ(json(call("GET", "/api/chats"))["chats"][0]["busy"], false);
}

TEST_F(ChatsRoutes, CreateNormalisesTheTitleSeedsSettingsAndAnnounces) {
  testing::write_file(state->services.settings_path,
                      R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"},"thinkingLevel":"high","x":1}}})");
  auto events = state->services.events.subscribe();
  const auto r = call("POST", "/api/chats", R"({"title":"  Cells \n and   energy ","kind":"Practice"})");
  ASSERT_EQ(r.status, 200) << r.body_text();
  const Json answer = json(r);
  EXPECT_EQ(answer["title"], "Cells and energy");
  const std::string id = answer["id"];
  EXPECT_TRUE(id.starts_with("chat_")) << id;
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "chats-changed");

  auto stored = state->services.chats->load_session(id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->kind);
  EXPECT_TRUE((*stored)->messages.empty());
  EXPECT_EQ((*stored)->created_at, (*stored)->updated_at);
  EXPECT_EQ(store::session::serialize_session_model_settings((*stored)->settings).dump(),
            R"({"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"},"thinkingLevel":"high","x":1})");

  // A slot without a model seeds nothing; an empty title is "untitled".
  testing::write_file(state->services.settings_path, R"({"models":{"strong":{"thinkingLevel":"high"}}})");
  const Json plain = json(call("POST", "/api/chats", R"({"title":" \t ","kind":"practice"})"));
  EXPECT_EQ(plain["title"], "untitled");
  auto second = state->services.chats->load_session(plain["id"].get<std::string>());
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE((*second)->settings);
  EXPECT_EQ((*second)->kind, "practice");
}

TEST_F(ChatsRoutes, CreateWithAKnowledgeMapSelectionWritesTheContextNote) {
  Json picks = Json::array();
  picks.push_back({{"id", "  "}, {"name", "blank"}, {"statement", "s"}});  // skipped
  picks.push_back({{"id", "A"}, {"name", "Alpha"}, {"statement", "a holds"}});
  picks.push_back({{"id", "B"}, {"name", 5}, {"statement", "b holds"}});  // skipped
  const auto r = call("POST", "/api/chats", Json{{"graphContext", {{"propositions", picks}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body_text();
  auto stored = state->services.chats->load_session(json(r)["id"].get<std::string>());
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->messages.size(), 1u);
  const auto* note = std::get_if<store::session::MarkerMessage>(&(*stored)->messages[0]);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->custom_type, "graph-context");
  EXPECT_NE(note->content.find("Alpha"), std::string::npos);
  EXPECT_EQ(note->content.find("blank"), std::string::npos);
}

TEST_F(ChatsRoutes, ReadAddsLiveStateCostAndCoverageAndHidesModelAnswers) {
  auto record = chat("c1", "2026-01-02T00:00:00.000Z",
                     {testing::assistant("a1", {testing::tool_call("q1", "open_response",
                                                                   R"({"prompt":"Why?","modelAnswer":"Because."})")})});
  store::session::TurnUsage turn;
  turn.id = "t1";
  turn.model = "nowhere:model";  // no such model offered: unpriced
  turn.steps.push_back({});
  record.turns.push_back(turn);
  save(record);

  const auto r = call("GET", "/api/chats/c1");
  ASSERT_EQ(r.status, 200) << r.body_text();
  const Json view = json(r);
  EXPECT_EQ(view["messages"][0]["content"][0]["arguments"], (Json{{"prompt", "Why?"}}));
  EXPECT_EQ(view["pricing"].dump(), R"({"totalUsd":0.0,"turns":1,"unpricedTurns":1})");
  EXPECT_EQ(view["turnInFlight"], false);
  EXPECT_FALSE(view.contains("turnError"));
  EXPECT_EQ(view["compacting"], false);
  EXPECT_EQ(view["coverage"]["coveredCount"], 0);
  EXPECT_TRUE(view["coverage"]["lastFoldedAt"].is_null());
  EXPECT_TRUE(view["coverage"]["lastError"].is_null());
  // The members the view always reads, added at the end.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 8, keys.end()),
            (std::vector<std::string>{"pricing", "turnInFlight", "compacting", "coverage", "subject", "annotations",
                                      "attachments", "attachmentsBytes"}));
  // The file keeps the answer.
  auto stored = state->services.chats->load_session("c1");
  EXPECT_NE(store::session::stored_message_to_json_value((*stored)->messages[0]).dump().find("Because."),
            std::string::npos);

  state->services.live_turns.record_turn_failure("c1", "the provider refused");
  auto live = state->services.live_turns.begin_live_turn("c1");
  const Json again = json(call("GET", "/api/chats/c1"));
  EXPECT_EQ(again["turnError"], "the provider refused");
  EXPECT_EQ(again["turnInFlight"], true);

  EXPECT_EQ(call("GET", "/api/chats/nope").body_text(), R"({"error":"unknown session","code":"not_found"})");
}

TEST(SessionPricing, PricesStepsOfOfferedModelsOnly) {
  engine::ModelInfo sonnet;
  sonnet.provider = "anthropic-api";
  sonnet.id = "claude:x";
  sonnet.pricing = engine::ModelPricing{3.0, 15.0, 0.3, 3.75};
  engine::ModelInfo free_model;
  free_model.provider = "p";
  free_model.id = "free";
  store::session::SessionRecord record;
  auto turn = [](std::optional<std::string> model, std::vector<store::session::CallUsage> steps) {
    store::session::TurnUsage t;
    t.model = std::move(model);
    t.steps = std::move(steps);
    return t;
  };
  store::session::CallUsage step;
  step.input_tokens = 1234;
  step.output_tokens = 567;
  record.turns.push_back(turn("anthropic-api:claude:x", {step}));
  record.turns.push_back(turn("anthropic-api:claude:x", {}));  // priced, without steps: neither
  record.turns.push_back(turn("nocolon", {step}));
  record.turns.push_back(turn(std::nullopt, {step}));
  record.turns.push_back(turn("p:free", {step}));  // offered without a price
  EXPECT_EQ(app::session_pricing({sonnet, free_model}, record).dump(), R"({"totalUsd":0.012207,"turns":5,"unpricedTurns":3})");
}

}  // namespace
}  // namespace corvanel::api
