#include "app/turns/turn_task.h"

#include "api/state.h"
#include "app/turns/chat_stream.h"
#include "base/async/runtime.h"
#include "store/atomic.h"
#include "store/attachments/store.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "engine/model_catalog.h"
#include "providers/anthropic/anthropic_engine.h"
#include "providers/chatgpt/chatgpt_engine.h"
#include "store/session/transcript_measures.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/openai/openai_compat_engine.h"
#include "support/chatgpt_account.h"
#include "support/chatgpt_account_service.h"
#include "providers/chatgpt_fixture.h"
#include "support/encoding_ahead_engine.h"
#include "support/files.h"
#include "support/scripted_engine.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include "providers/connections/connect_claude_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace corvanel::app::turns {
namespace {

using api::AppState;
using api::core_config;
using api::new_app_state;

using namespace corvanel::testing;
using ::testing::HasSubstr;
using store::session::SessionRecord;

constexpr std::string_view kCrashText =
    "the turn failed unexpectedly before it could finish — nothing was lost from the transcript; send your message "
    "again";

engine::EngineReply text_reply(std::string text, engine::StopReason stop = engine::StopReason::stop) {
  engine::EngineReply reply;
  reply.parts.emplace_back(engine::TextPart{std::move(text)});
  reply.stop_reason = stop;
  reply.usage = {10, 4, 0, 0};
  return reply;
}

engine::EngineReply tool_reply(std::string id, std::string name, Json arguments) {
  engine::EngineReply reply;
  reply.parts.emplace_back(engine::ToolCallPart{std::move(id), std::move(name), std::move(arguments)});
  reply.stop_reason = engine::StopReason::tool_use;
  return reply;
}

// An engine whose runs throw after `good_runs` runs of the scripted engine: a crash inside
// the turn's step loop.
class CrashingEngine final : public engine::Engine {
 public:
  CrashingEngine(std::shared_ptr<ScriptedEngine> inner, int good_runs) : inner_(std::move(inner)), good_runs_(good_runs) {}
  engine::EngineDescriptor describe() const override { return inner_->describe(); }
  engine::EngineCapabilities capabilities() const override { return inner_->capabilities(); }
  std::optional<engine::ModelPricing> pricing() const override { return std::nullopt; }
  engine::EngineEvents run(engine::EngineRequest request) const override {
    if (runs_++ >= good_runs_) throw std::runtime_error("engine exploded");
    return inner_->run(std::move(request));
  }

 private:
  std::shared_ptr<ScriptedEngine> inner_;
  int good_runs_;
  mutable int runs_ = 0;
};

struct Seen {
  std::string name;
  Json data;
};

class TurnTask : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), std::string(64, 'a'), runtime.executor());
    engine = std::make_shared<ScriptedEngine>(runtime.executor());
  }

  void store_session(std::vector<Json> messages, std::optional<std::string> kind = std::nullopt) {
    SessionRecord record = session_with(std::move(messages), std::move(kind));
    record.id = "c1";
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  SessionRecord stored() { return **state->services.chats->load_session("c1"); }
  std::vector<Json> stored_messages() {
    std::vector<Json> out;
    for (const auto& m : stored().messages) out.push_back(store::session::stored_message_to_json_value(m));
    return out;
  }

  TurnStart start(bool retry = false, engine::EnginePtr with = nullptr) {
    auto claim = state->services.live_turns.begin_live_turn("c1");
    EXPECT_TRUE(claim);
    turn = *claim;
    ResolvedEngine resolved{{"openai-compat", "m"}, 0, std::nullopt, with ? with : engine};
    return TurnStart{std::move(resolved), stored(), services_handle(state), turn, retry};
  }

  // Runs the turn task to its end; the live channel's events and the application events.
  std::optional<agents::turn::TurnOutcome> run(TurnStart turn_start) {
    auto sub = subscribe_chat_stream(*turn_start.turn);
    auto app = state->services.events.subscribe();
    auto outcome = runtime.block_on(run_turn_task(std::move(turn_start)));
    events.clear();
    for (bool done = false; !done;) {
      auto got = runtime.block_on(sub.receiver.receive());
      if (!got) break;
      const auto event = got->get();
      if (!event) continue;  // a message-update a later one replaced
      events.push_back({event->name, event->data});
      done = event->name == "done";
    }
    // A marker after the turn's own events ends the reading.
    publish_event(state->services.events, app_event::ReviewChanged{});
    app_events.clear();
    for (;;) {
      auto got = runtime.block_on(app.receive());
      if (!got || std::holds_alternative<app_event::ReviewChanged>(*got)) break;
      app_events.emplace_back(event_name(*got));
    }
    return outcome;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  const Seen* find(std::string_view name) const {
    for (const auto& e : events)
      if (e.name == name) return &e;
    return nullptr;
  }
  // Makes every later save of the chat fail: its file is replaced by a folder.
  void break_the_chat_file() {
    auto path = state->services.chats->dir() / "c1.json";
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "blocked");
  }

  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ScriptedEngine> engine;
  LiveTurnPtr turn;
  std::vector<Seen> events;
  std::vector<std::string> app_events;
};

TEST_F(TurnTask, ACompletedTurnIsSavedAnnouncedAndReleased) {
  store_session({user("u1", "What is light?")});
  engine->push({{engine::TextDelta{"Light is "}}, {engine::TextDelta{"a wave."}},
                {engine::Done{text_reply("Light is a wave."), engine::StopReason::stop}}});
  state->services.live_turns.record_turn_failure("c1", "an old failure");
  auto outcome = run(start());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, agents::turn::TurnEnd::completed);
  EXPECT_EQ(names().back(), "done");
  EXPECT_EQ(names().front(), "turn-start");
  EXPECT_THAT(names(), ::testing::Contains("message"));
  EXPECT_EQ(find("error"), nullptr);
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"][0]["text"], "Light is a wave.");
  EXPECT_FALSE(state->services.live_turns.is_turn_running("c1"));
  EXPECT_FALSE(state->services.live_turns.last_turn_failure("c1"));
  EXPECT_EQ(app_events.front(), "turn-started");
  EXPECT_THAT(app_events, ::testing::Contains("turn-settled"));
}

// The settings the engine was chosen from (admission read them) serve the turn: settings.json
// is read again only when they are absent.
TEST_F(TurnTask, TheTurnTakesTheSettingsItsEngineWasChosenFrom) {
  std::ofstream(state->services.settings_path) << R"({"agent":{"tools":{"explain":true}}})";
  store::settings::SettingsView chosen_with = store::settings::default_settings();
  chosen_with.agent_tools.explain = false;
  struct Case {
    std::optional<store::settings::SettingsView> resolved;
    bool explain_tools;  // "explain"/"recall" offered rather than "quiz"/"probe"
  };
  for (const auto& c : std::vector<Case>{{chosen_with, false}, {std::nullopt, true}}) {
    store_session({user("u1", "What is light?")});
    engine->push({{engine::Done{text_reply("A wave."), engine::StopReason::stop}}});
    TurnStart turn_start = start();
    turn_start.resolved.settings = c.resolved;
    ASSERT_TRUE(run(std::move(turn_start)));
    const auto requests = engine->requests();
    ASSERT_FALSE(requests.empty());
    std::set<std::string> tools;
    for (const auto& tool : requests.back().tools) tools.insert(tool.name);
    const bool explain = tools.contains("explain") || tools.contains("recall");
    const bool choice = tools.contains("quiz") || tools.contains("probe");
    EXPECT_EQ(explain, c.explain_tools) << c.resolved.has_value();
    EXPECT_EQ(choice, !c.explain_tools) << c.resolved.has_value();
  }
}

// A refusal that another call of the chat (its extraction, a title) met after the failed replies
// stands with them.
Json refusal_met_later() {
  store::session::AssistantMessage refused;
  refused.id = "msg_later";
  refused.provider = "scripted";
  refused.model = "scripted-model";
  refused.stop_reason = "error";
  refused.context_refusal = store::session::ContextRefusalRecord{8'192, std::nullopt, std::nullopt, std::nullopt, {}};
  return store::session::stored_message_to_json_value(store::session::answered_refusal_marker(refused));
}

TEST_F(TurnTask, ARetryHidesTheFailedRepliesFromTheModelAndKeepsThemStored) {
  for (const bool refusal_after : {false, true}) {
    SCOPED_TRACE(refusal_after ? "a refusal of another call after them" : "failed replies alone");
    std::vector<Json> stored_before{user("u1", "q"), assistant("a1", {text_block("par")}, "error", true),
                                    assistant("a2", {}, "aborted")};
    if (refusal_after) stored_before.push_back(refusal_met_later());
    store_session(stored_before);
    const std::size_t asked_before = engine->requests().size();
    engine->push({{engine::Done{text_reply("A fresh answer."), engine::StopReason::stop}}});
    ASSERT_TRUE(run(start(true)));
    auto requests = engine->requests();
    ASSERT_EQ(requests.size(), asked_before + 1);
    ASSERT_EQ(requests.back().messages.size(), 1u);  // the learner's message alone
    auto messages = stored_messages();
    ASSERT_EQ(messages.size(), stored_before.size() + 1);
    EXPECT_EQ(messages[1]["id"], "a1");
    EXPECT_EQ(messages[2]["id"], "a2");
    EXPECT_EQ(messages.back()["content"][0]["text"], "A fresh answer.");

    // The next message's history is the one the retry's request showed: without them.
    std::vector<Json> next = messages;
    next.push_back(user("u2", "And then?"));
    store_session(next);
    engine->push({{engine::Done{text_reply("Then this."), engine::StopReason::stop}}});
    ASSERT_TRUE(run(start()));
    requests = engine->requests();
    ASSERT_EQ(requests.size(), asked_before + 2);
    ASSERT_EQ(requests.back().messages.size(), 3u);  // q, the fresh answer, the next message
    for (const auto& message : requests.back().messages) {
      for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<engine::TextPart>(&part)) {
          EXPECT_NE(text->text, "par");
        }
      }
    }
  }
}

// A turn prepared from its record (while admission writes it) sends the first request it made;
// a retry sets failed replies aside, so it makes its own, without them.
TEST_F(TurnTask, APreparedTurnSendsItsFirstRequestAndARetryMakesItsOwn) {
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry" : "new input");
    store_session({user("u1", "q"), assistant("a1", {text_block("par")}, "error", true)});
    engine->push({{engine::Done{text_reply("An answer."), engine::StopReason::stop}}});
    TurnStart turn_start = start(retry, std::make_shared<EncodingAheadEngine>(engine));
    turn_start.resolved.settings = store::settings::default_settings();
    turn_start.prepared = prepare_turn(state->services, turn_start.resolved, turn_start.session);
    ASSERT_TRUE(turn_start.prepared);
    ASSERT_TRUE(run(std::move(turn_start)));
    const auto requests = engine->requests();
    ASSERT_FALSE(requests.empty());
    const auto& first = requests.back();
    EXPECT_EQ(first.messages.size(), retry ? 1u : 2u);
    EXPECT_EQ(first.encoded.has_value(), !retry);
    if (first.encoded) {
      EXPECT_EQ(first.encoded->body, "made ahead");
    }
    EXPECT_FALSE(first.system.value_or("").empty());
    EXPECT_EQ(stored_messages().back()["content"][0]["text"], "An answer.");
  }
}

// Turns against the hosted wires, played by a provider that refuses with 400 what the hosted
// API refuses (support/wire_order.h).
enum class Wire { anthropic, chat_completions, responses };

class TurnOnTheWire : public TurnTask {
 protected:
  void SetUp() override {
    TurnTask::SetUp();
    providers::chatgpt::ChatGptEndpoints endpoints;
    endpoints.issuer = provider.base_url();
    endpoints.api_base = provider.base_url() + "/v1/";
    chatgpt = providers::chatgpt::testing::make_test_manager(runtime.executor(), endpoints, dir.path() / "cg.json");
    providers::chatgpt::testing::connect_test_account(*chatgpt, "plan-token", 4'000'000'000'000ull);
    providers::chatgpt::testing::set_test_catalog(
        *chatgpt, {{"gpt-5", "GPT-5", 272000, {}, providers::chatgpt::ChatGptCatalogEntry::Inputs::text_and_image}});
  }
  // `images`: the model takes images, as a custom endpoint's and a ChatGPT catalog entry's do.
  engine::EnginePtr on(Wire wire, bool images = false) {
    engine::ModelSpec spec;
    if (images) spec.inputs = {engine::InputKind::text, engine::InputKind::image};
    std::expected<engine::EnginePtr, engine::EngineError> built;
    switch (wire) {
      case Wire::anthropic:
        spec.id = "claude-test";
        spec.max_output_tokens = 4'096;
        built = providers::anthropic::build_anthropic_engine(runtime.executor(), {"sk-ant-test", provider.base_url()}, spec);
        break;
      case Wire::chat_completions:
        spec.id = "local";
        built = providers::openai::build_openai_compat_engine(runtime.executor(), {provider.base_url() + "/v1", std::nullopt},
                                                              spec);
        break;
      case Wire::responses:
        spec.id = "gpt-5";
        built = providers::chatgpt::build_chatgpt_engine(runtime.executor(), chatgpt, spec, false);
        break;
    }
    EXPECT_TRUE(built);
    return *built;
  }
  static std::string stream_on(Wire wire, const ScriptedTurn& turn) {
    switch (wire) {
      case Wire::anthropic: return anthropic_stream(turn);
      case Wire::chat_completions: return chat_completions_stream(turn);
      case Wire::responses: return responses_stream(turn);
    }
    return {};
  }
  // One turn on `wire` answered "Fine.", which must be accepted and stored.
  void expect_answered(Wire wire, bool retry = false) {
    provider.push(sse_response(stream_on(wire, {.text = {"Fine."}, .input_tokens = 10, .output_tokens = 2})));
    const std::size_t refused = provider.wire_refusals();
    auto outcome = run(start(retry, on(wire)));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(provider.wire_refusals(), refused) << provider.requests().back().body.substr(0, 3'000);
    EXPECT_EQ(outcome->end, agents::turn::TurnEnd::completed);
    EXPECT_EQ(stored_messages().back()["content"][0]["text"], "Fine.");
  }
  // The Anthropic stream up to the end of its last content block: what came before a failure.
  static std::string blocks_of(const ScriptedTurn& turn) {
    std::string bytes = anthropic_stream(turn);
    bytes.resize(bytes.find("event: message_delta"));
    return bytes;
  }

  ScriptedProviderServer provider;
  providers::chatgpt::ChatGptManagerPtr chatgpt;
};

// A reply that failed with a complete call stored (the learner pressed Stop while the second
// call streamed, or the stream failed after a complete call) locks no chat: the next message,
// a continue and a retry are sent as each wire's API takes them, the chat moved to another
// wire too.
TEST_F(TurnOnTheWire, AFailedReplysCallsAreNeverSentUnanswered) {
  const ScriptedTurn first_call{.tool_calls = {{"toolu_a", "lookup", {R"({"q":"x"})"}}}, .stop = "tool_use"};
  std::string stopped = blocks_of(first_call);
  // Text after the complete call tells the test it was read; then the second call streams.
  stopped += sse_event(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
                       "content_block_start");
  stopped += sse_event(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"And "}})",
                       "content_block_delta");
  stopped += sse_event(R"({"type":"content_block_stop","index":1})", "content_block_stop");
  stopped += sse_event(
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_b","name":"lookup","input":{}}})",
      "content_block_start");
  stopped += sse_event(
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
      "content_block_delta");
  const std::string overloaded =
      blocks_of(first_call) +
      sse_event(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "error");
  ScriptedTurn unfinished = first_call;
  unfinished.final_event = false;
  const std::string responses_failed =
      responses_stream(unfinished) + sse_event(R"({"type":"response.failed"})", "response.failed");
  // Chat completions: two whole calls, then the connection drops before the finish.
  const ScriptedTurn two_calls{
      .tool_calls = {{"toolu_a", "lookup", {R"({"q":)", R"("x"})"}}, {"toolu_b", "lookup", {R"({"q":"y"})"}}},
      .stop = "tool_use"};
  std::string chat_cut = chat_completions_stream(two_calls);
  chat_cut.resize(chat_cut.rfind("data: ", chat_cut.find(R"("finish_reason":"tool_calls")")));

  struct Failure {
    const char* name;
    Wire wire;
    ScriptedResponse stream;
    bool stop;  // the learner presses Stop once the first call was read
    const char* stop_reason;
  };
  const Failure failures[] = {
      {"Stop during the second call", Wire::anthropic, sse_response({{stopped}}, StreamEnd::hang), true, "aborted"},
      {"overloaded after a complete call", Wire::anthropic, sse_response(overloaded), false, "error"},
      {"a responses stream failed after a complete call", Wire::responses, sse_response(responses_failed), false, "error"},
      {"a chat completions stream cut after two complete calls", Wire::chat_completions,
       sse_response({{chat_cut}}, StreamEnd::close), false, "error"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    store_session({user("u1", "Look it up.")});
    provider.push(failure.stream);
    TurnStart first = start(false, on(failure.wire));
    std::thread stopper;
    if (failure.stop) {
      stopper = std::thread([live = turn] {
        for (int i = 0; i < 2'000; ++i) {
          {
            std::lock_guard hold(live->state_mutex);
            if (!live->state.reply_text.empty()) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        live->cancel.cancel();
      });
    }
    ASSERT_TRUE(run(std::move(first)));
    if (stopper.joinable()) stopper.join();
    const std::vector<Json> failed = stored_messages();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1]["stopReason"], failure.stop_reason);
    ASSERT_TRUE(std::ranges::any_of(failed[1]["content"], [](const Json& block) { return block.value("id", "") == "toolu_a"; }))
        << failed[1].dump();

    for (const Wire wire : {Wire::anthropic, Wire::chat_completions, Wire::responses}) {
      SCOPED_TRACE(static_cast<int>(wire));
      std::vector<Json> next = failed;
      next.push_back(user("u2", "And now?"));
      store_session(next);
      expect_answered(wire);

      store_session(failed);  // continue: nothing added
      expect_answered(wire);

      // A retry after the next message failed too: only that reply is set aside.
      next.push_back(assistant("a2", {}, "error", true));
      store_session(next);
      expect_answered(wire, true);
    }
  }
}

// A PNG the learner attached, read by the tutor, reaches the model on every wire: once, in the
// request after the results (inside the tool_result on Anthropic's; as an image part of the
// user message right after them on chat completions and the ChatGPT plan's responses), with the
// bytes the read stored; nothing refused, the turn answered.
TEST_F(TurnOnTheWire, AnAttachedPhotoReadReachesTheModelOnEveryWire) {
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
      "\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4"
      "\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f"
      "\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45"
      "\x4e\x44\xae\x42\x60\x82",
      70);
  ASSERT_TRUE(state->services.attachments);
  testing::write_file(state->services.attachments->root() / "c1" / "att_1" / "photo.png", png);
  for (const Wire wire : {Wire::chat_completions, Wire::responses, Wire::anthropic}) {
    SCOPED_TRACE(static_cast<int>(wire));
    store_session({user("u1", "Here is my working.")});
    provider.push(sse_response(stream_on(
        wire, {.tool_calls = {{"call_photo", "read", {R"({"path":"att_1/photo.png"})"}}}, .stop = "tool_use"})));
    provider.push(sse_response(stream_on(wire, {.text = {"I see your working."}})));
    const std::size_t refused = provider.wire_refusals();
    const std::size_t asked = provider.requests().size();
    ASSERT_TRUE(run(start(false, on(wire, true))));
    EXPECT_EQ(provider.wire_refusals(), refused);
    const auto messages = stored_messages();
    EXPECT_EQ(messages.back()["content"][0]["text"], "I see your working.") << messages.back().dump();
    std::string stored;
    for (const Json& message : messages) {
      if (message.value("role", "") != "toolResult") continue;
      for (const Json& part : message["content"]) {
        if (part.value("type", "") == "image") stored = part.value("dataBase64", "");
      }
    }
    ASSERT_FALSE(stored.empty()) << Json(messages).dump();
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), asked + 2);
    const Json body = Json::parse(requests.back().body);
    const std::string text = body.dump();
    std::size_t seen = 0;
    for (auto at = text.find(stored); at != std::string::npos; at = text.find(stored, at + 1)) ++seen;
    EXPECT_EQ(seen, 1u) << text;
    if (wire == Wire::chat_completions) {
      const Json& sent = body["messages"];
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(sent[sent.size() - 2]["role"], "tool") << text;
      EXPECT_EQ(sent.back()["content"][0]["image_url"]["url"], "data:image/png;base64," + stored) << text;
    } else if (wire == Wire::responses) {
      const Json& input = body["input"];
      ASSERT_GE(input.size(), 2u);
      EXPECT_EQ(input[input.size() - 2]["type"], "function_call_output") << text;
      EXPECT_EQ(input.back()["content"][0]["image_url"], "data:image/png;base64," + stored) << text;
    } else {
      const Json& result = body["messages"].back()["content"][0];
      EXPECT_EQ(result["type"], "tool_result") << text;
      EXPECT_NE(result.dump().find(stored), std::string::npos) << text;
    }
  }
}

// A reply that opens with an empty text block before its tool_use: the block is neither
// stored nor sent back in the turn's next step.
TEST_F(TurnOnTheWire, AnEmptyTextBlockIsNeitherStoredNorSent) {
  store_session({user("u1", "Look it up.")});
  provider.push(sse_response(
      anthropic_stream({.text = {""}, .tool_calls = {{"toolu_1", "lookup", {"{}"}}}, .stop = "tool_use"})));
  expect_answered(Wire::anthropic);
  const std::vector<Json> kept = stored_messages();
  ASSERT_GE(kept.size(), 4u);
  ASSERT_EQ(kept[1]["content"].size(), 1u) << kept[1].dump();
  EXPECT_EQ(kept[1]["content"][0]["type"], "toolCall");
}

// A chat's tool history goes to either wire with ids that wire takes, a call and its result
// under one id and distinct calls under distinct ids: an OpenAI-compatible server's
// "functions.lookup:0" to Anthropic, an id past OpenAI's 40 characters back to the
// OpenAI-compatible wire, on to the responses wire and back. The stored ids stay as made.
TEST_F(TurnOnTheWire, ToolHistoryMovesBetweenWiresBothWays) {
  const std::string long_id = "toolu_" + std::string(44, 'x');
  store_session({user("u1", "Look it up."),
                 assistant("a1", {tool_call("functions.lookup:0", "lookup"), tool_call("functions.lookup:1", "lookup"),
                                  tool_call("functions_lookup_0", "lookup")}),
                 tool_result("r1", "functions.lookup:0", "lookup"), tool_result("r2", "functions.lookup:1", "lookup"),
                 tool_result("r3", "functions_lookup_0", "lookup"), assistant("a2", {text_block("Found.")}, "stop"),
                 user("u2", "More?"), assistant("a3", {tool_call(long_id, "lookup")}), tool_result("r4", long_id, "lookup"),
                 assistant("a4", {text_block("Done.")}, "stop"), user("u3", "Again?")});
  int asked = 3;
  for (const Wire wire : {Wire::anthropic, Wire::chat_completions, Wire::responses, Wire::anthropic}) {
    SCOPED_TRACE(static_cast<int>(wire));
    if (asked > 3) {
      std::vector<Json> next = stored_messages();
      next.push_back(user("u" + std::to_string(asked), "Once more?"));
      store_session(next);
    }
    ++asked;
    expect_answered(wire);
  }

  const std::vector<Json> kept = stored_messages();
  EXPECT_EQ(kept.at(1).at("content").at(0).at("id"), "functions.lookup:0");
  EXPECT_EQ(kept.at(2).at("toolCallId"), "functions.lookup:0");
  EXPECT_EQ(kept.at(7).at("content").at(0).at("id"), long_id);
}

TEST_F(TurnTask, AReplyStoppedForLengthIsNotSetAside) {
  store_session({user("u1", "q"), assistant("a1", {text_block("cut")}, "length")});
  engine->push({{engine::Done{text_reply("More."), engine::StopReason::stop}}});
  ASSERT_TRUE(run(start(true)));
  EXPECT_EQ(engine->requests().at(0).messages.size(), 2u);
  EXPECT_EQ(stored_messages().size(), 3u);
}

TEST_F(TurnTask, ACrashTellsTheLearnerAndFreesTheChat) {
  store_session({user("u1", "q")});
  auto crashing = std::make_shared<CrashingEngine>(engine, 0);
  auto outcome = run(start(false, crashing));
  EXPECT_FALSE(outcome);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "error");
  EXPECT_EQ(events[events.size() - 2].data["errorText"], kCrashText);
  EXPECT_EQ(events.back().name, "done");
  EXPECT_THAT(app_events, ::testing::Contains("turn-settled"));
  EXPECT_FALSE(state->services.live_turns.is_turn_running("c1"));
  EXPECT_EQ(state->services.live_turns.last_turn_failure("c1"), std::string(kCrashText));
  EXPECT_TRUE(state->services.live_turns.begin_live_turn("c1"));  // a new message is accepted at once
}

TEST_F(TurnTask, ACrashAfterAnUnsavedStepDoesNotClaimNothingWasLost) {
  store_session({user("u1", "q")});
  // Step one calls a tool the turn lacks; its save fails; step two crashes.
  engine->push({{engine::Done{tool_reply("call_1", "no_such_tool", Json::object()), engine::StopReason::tool_use}}});
  auto crashing = std::make_shared<CrashingEngine>(engine, 1);
  auto turn_start = start(false, crashing);
  break_the_chat_file();
  EXPECT_FALSE(run(std::move(turn_start)));
  const Seen* error = find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->data["errorText"], kCrashText);
  EXPECT_THAT(error->data["errorText"].get<std::string>(), HasSubstr("may not have been saved"));
}

// The learner saw the reply stream; a disk that filled meanwhile is named as what to free.
TEST_F(TurnTask, AReplyAFullDiskCouldNotSaveSaysTheDiskIsFull) {
  store_session({user("u1", "q")});
  engine->push({{engine::Done{text_reply("A reply that streamed."), engine::StopReason::stop}}});
  auto turn_start = start();
  struct FullDisk {
    FullDisk() {
      store::set_write_check_for_tests(
          [](const std::filesystem::path&) { return std::make_error_code(std::errc::no_space_on_device); });
    }
    ~FullDisk() { store::set_write_check_for_tests({}); }
  } full;
  ASSERT_TRUE(run(std::move(turn_start)));
  const Seen* error = find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->data["errorText"],
            "settlement save failed: the reply could not be saved: the disk is full — free some space on the disk "
            "that holds the data folder, then send your message again");
}

TEST_F(TurnTask, AFailedFinalSaveIsReportedAndTheTurnStillEnds) {
  store_session({user("u1", "q")});
  engine->push({{engine::Done{text_reply("Lost reply."), engine::StopReason::stop}}});
  auto turn_start = start();
  break_the_chat_file();
  state->services.live_turns.queue_dismissal("c1", DismissedProblem{"p1"});
  auto outcome = run(std::move(turn_start));
  ASSERT_TRUE(outcome);
  const Seen* error = find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_THAT(error->data["errorText"].get<std::string>(), HasSubstr("could not be saved"));
  EXPECT_EQ(names().back(), "done");
  EXPECT_THAT(app_events, ::testing::Contains("turn-settled"));
  EXPECT_TRUE(state->services.live_turns.last_turn_failure("c1"));
  // The parked dismissal could not be written either: it waits for the next turn.
  EXPECT_EQ(state->services.live_turns.take_dismissals("c1").size(), 1u);
}

TEST_F(TurnTask, ParkedDismissalsAreAppliedAfterTheTurn) {
  store_session({user("u1", "go"), assistant("a1", {tool_call("p1", "problem", {{"statement", "s"}})}, "toolUse"),
                 tool_result("r1", "p1", "problem"), user("u2", "hm")},
                "practice");
  engine->push({{engine::Done{text_reply("Keep going."), engine::StopReason::stop}}});
  auto turn_start = start();
  state->services.live_turns.queue_dismissal("c1", DismissedProblem{"p1"});
  state->services.live_turns.queue_dismissal("c1", DismissedProblem{"not-current"});
  ASSERT_TRUE(run(std::move(turn_start)));
  auto messages = stored_messages();
  EXPECT_EQ(messages.back()["customType"], "problem-dismissed");
  EXPECT_THAT(app_events, ::testing::Contains("record-changed"));
  EXPECT_TRUE(state->services.live_turns.take_dismissals("c1").empty());
}

TEST_F(TurnTask, PracticeTargetsNamedByTheModelAreStoredAsTheMapsNodeIds) {
  write_file(dir.path() / "graph" / "nodes.jsonl",
             R"({"id":"prop_a","name":"Entropy","statement":"s","aliases":[],"provenance":[]})" "\n");
  store_session({user("u1", "give me a problem")}, "practice");
  Json arguments = {{"statement", "Compute the change."}, {"modelSolution", "It rises."}, {"mode", "recall"},
                    {"target", {" ENTROPY "}}};
  engine->push({{engine::Done{tool_reply("p1", "problem", arguments), engine::StopReason::tool_use}}});
  ASSERT_TRUE(run(start()));
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 3u) << Json(messages).dump();
  EXPECT_EQ(messages[2]["role"], "toolResult");
  EXPECT_EQ(messages[2]["details"]["targets"], Json::array({"prop_a"}));

  // A name the map does not hold is refused back to the model rather than stored.
  arguments["target"] = {"Work"};
  engine->push({{engine::Done{tool_reply("p2", "problem", arguments), engine::StopReason::tool_use}}});
  engine->push({{engine::Done{text_reply("Fine."), engine::StopReason::stop}}});
  store_session({user("u1", "give me a problem")}, "practice");
  ASSERT_TRUE(run(start()));
  messages = stored_messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[2]["isError"], true);
  EXPECT_THAT(messages[2]["content"][0]["text"].get<std::string>(), HasSubstr("unknown target `Work`"));
}

TEST_F(TurnTask, AnAuthFailureOfClaudeAsksForAReconnect) {
  store_session({user("u1", "q")});
  // A connection that was signed in: the failure makes it forget that sign-in.
  auto& claude = *state->services.claude;
  for (int i = 0; i < 500 && !claude.snapshot().install_detail; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  claude.update([](providers::connections::ClaudeStatus& status) {
    status.install_ok = true;
    status.connected = true;
    status.sign_in = providers::connections::ClaudeSignInSummary{true, "max", std::nullopt};
  });
  providers::connections::publish_claude_connected(claude);
  ASSERT_TRUE(claude.available());
  engine::EngineReply partial;
  engine->push({{engine::Failed{partial, {"sign in again", engine::EngineErrorKind::auth}}}});
  auto turn_start = start();
  turn_start.resolved.model = {"claude-cli", "sonnet"};
  ASSERT_TRUE(run(std::move(turn_start)));
  const Seen* reconnect = find("reconnect-required");
  ASSERT_NE(reconnect, nullptr);
  EXPECT_EQ(reconnect->data, (Json{{"provider", "claude"}}));
  EXPECT_THAT(app_events, ::testing::Contains("subscriptions-changed"));
  EXPECT_FALSE(claude.available());
  EXPECT_FALSE(claude.snapshot().connected);
  EXPECT_FALSE(claude.snapshot().sign_in);
  EXPECT_TRUE(claude.snapshot().install_ok);

  // ChatGPT with no account left to refresh: the learner must sign in again.
  ASSERT_NE(state->services.chatgpt, nullptr);
  engine->push({{engine::Failed{partial, {"signed out", engine::EngineErrorKind::auth}}}});
  auto chatgpt_start = start();
  chatgpt_start.resolved.model = {"chatgpt-subscription", "gpt-5"};
  ASSERT_TRUE(run(std::move(chatgpt_start)));
  reconnect = find("reconnect-required");
  ASSERT_NE(reconnect, nullptr);
  EXPECT_EQ(reconnect->data, (Json{{"provider", "chatgpt"}}));

  // Another provider's authentication failure asks for nothing.
  engine->push({{engine::Failed{partial, {"bad key", engine::EngineErrorKind::auth}}}});
  ASSERT_TRUE(run(start()));
  EXPECT_EQ(find("reconnect-required"), nullptr);
}

TEST_F(TurnTask, AChatGptTurnRefreshesBeforeItsFirstModelRequest) {
  ScriptedAccountService service;
  providers::chatgpt::ChatGptEndpoints endpoints{service.issuer(), service.issuer() + "/v1"};
  auto manager = providers::chatgpt::new_chatgpt_manager(runtime.executor(), endpoints,
                                                         store::credentials::ChatGptTokenStore(dir.path() / "cg.json"));
  ASSERT_TRUE(manager);
  state->services.chatgpt = *manager;
  sign_in_chatgpt_account(**manager, std::nullopt);
  store_session({user("u1", "q")});

  // The refresh token was revoked: the learner hears it before the model is asked anything.
  service.answer(400, Json{{"error", "invalid_grant"}});
  engine->push({{engine::Done{text_reply("Fine."), engine::StopReason::stop}}});
  auto turn_start = start();
  turn_start.resolved.model = {"chatgpt-subscription", "gpt-5"};
  ASSERT_TRUE(run(std::move(turn_start)));
  EXPECT_EQ(service.token_requests.load(), 1);
  auto order = names();
  auto reconnect = std::ranges::find(order, "reconnect-required");
  ASSERT_NE(reconnect, order.end());
  EXPECT_EQ(find("reconnect-required")->data, (Json{{"provider", "chatgpt"}}));
  // Before anything the model produced.
  ASSERT_NE(std::ranges::find(order, "message"), order.end());
  EXPECT_LT(reconnect - order.begin(), std::ranges::find(order, "message") - order.begin())
      << ::testing::PrintToString(order);
  EXPECT_THAT(app_events, ::testing::Contains("subscriptions-changed"));

  // Another provider's turn asks the account service nothing.
  engine->push({{engine::Done{text_reply("Fine."), engine::StopReason::stop}}});
  ASSERT_TRUE(run(start()));
  EXPECT_EQ(service.token_requests.load(), 1);
  EXPECT_EQ(find("reconnect-required"), nullptr);
}

}  // namespace
}  // namespace corvanel::app::turns
