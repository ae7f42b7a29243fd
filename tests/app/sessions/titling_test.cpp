#include "app/sessions/titling.h"

#include "agents/titles/titling.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "engine/engine_source.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"
#include "support/session_records.h"
#include "support/chatgpt_account.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/one_engine_source.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvanel::app {
namespace {

using api::AppState;
using api::CoreConfig;
using api::core_config;
using api::new_app_state;

using namespace corvanel::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using store::session::TitleSource;

engine::EngineEvent failed_with(std::string text) { return {engine::Failed{{}, {std::move(text), engine::EngineErrorKind::overloaded}}}; }

class SessionTitling : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<ScriptedEngine>(runtime.executor(), engine::EngineDescriptor{"openai-compat", "tiny", "Tiny"},
                                              capabilities);
    state = new_app_state(config(), std::string(64, 'a'));
    write_file(state->services.settings_path, R"({"models":{"cheap":{"model":{"provider":"openai-compat","id":"tiny"}}}})");
    auto record = session_with({user("u1", "how do plants make food?"), assistant("a1", {text_block("With light.")}, "stop")});
    record.id = "c1";
    record.title = "how do plants make food?";
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  CoreConfig config() {
    auto config = core_config(dir.path());
    config.titling_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    config.engine_source = std::make_shared<OneEngineSource>(engine);
    return config;
  }
  // Runs one titling round to its end; the application events it published.
  std::vector<std::string> run_round() {
    auto events = state->services.events.subscribe();
    auto input = agents::titles::claim_session_titling(state->services.titling, *state->services.chats, "c1");
    EXPECT_TRUE(input);
    if (!input) return {};
    runtime.block_on(generate_session_title(services_handle(state), "c1", *input));
    publish_event(state->services.events, app_event::ReviewChanged{});
    std::vector<std::string> names;
    for (;;) {
      auto got = runtime.block_on(events.receive());
      if (!got || std::holds_alternative<app_event::ReviewChanged>(*got)) break;
      names.emplace_back(event_name(*got));
    }
    return names;
  }
  store::session::SessionRecord stored() { return **state->services.chats->load_session("c1"); }

  base::Runtime runtime{2};
  TempDir dir;
  engine::EngineCapabilities capabilities{std::nullopt, std::nullopt, {engine::InputKind::text}, {}};
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<AppState> state;
};

TEST_F(SessionTitling, AUsableAnswerBecomesTheGeneratedTitle) {
  engine->push({done_with_text("Title: **Photosynthesis in plants.**", {30, 6, 2, 0})});
  EXPECT_EQ(run_round(), (std::vector<std::string>{"chats-changed", "record-changed"}));
  auto record = stored();
  EXPECT_EQ(record.title, "Photosynthesis in plants");
  EXPECT_EQ(record.title_source, TitleSource::generated);
  ASSERT_TRUE(record.title_usage);
  EXPECT_EQ(record.title_usage->model, "openai-compat:tiny");
  ASSERT_EQ(record.title_usage->steps.size(), 1u);
  EXPECT_EQ(record.title_usage->steps[0].input_tokens, 30u);
  // The request: the titling instruction, the opening message and the reply, no tools.
  auto request = engine->requests().at(0);
  EXPECT_EQ(request.system, std::string(agents::titles::kTitleInstruction));
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.chat_id, "c1");
  // The chat stays claimed: no second round.
  EXPECT_FALSE(agents::titles::claim_session_titling(state->services.titling, *state->services.chats, "c1"));
}

// The title model stated at 2,000,000 tokens on an endpoint that holds 8,192.
class SessionTitlingInAWindow : public SessionTitling {
 protected:
  static constexpr std::uint64_t kStated = 2'000'000;
  static constexpr std::uint64_t kServed = 8'192;
  void SetUp() override {
    capabilities.context_window = kStated;
    capabilities.max_output_tokens = 4'096;
    SessionTitling::SetUp();
  }
  std::optional<std::uint64_t> stored_window() { return store::session::named_context_window(stored(), {"openai-compat", "tiny", "", kStated});
  }
};

TEST_F(SessionTitlingInAWindow, TheTitleCallFitsTheWindowTheChatsTurnsLearned) {
  auto record = stored();
  record.messages.emplace_back(store::session::answered_refusal_marker(
      corvanel::testing::context_refused_reply("openai-compat", "tiny", kServed, 9'000, kStated)));
  ASSERT_TRUE(state->services.chats->save_session(record));
  engine->push({done_with_text("Photosynthesis in plants", {30, 6, 0, 0})});
  run_round();
  ASSERT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(engine->requests()[0].context_window, kServed);
  EXPECT_EQ(stored().title, "Photosynthesis in plants");
}

TEST_F(SessionTitlingInAWindow, ARefusedTitleCallIsSentAgainInTheNamedWindowWhichTheChatKeeps) {
  engine::EngineError error{"This model's maximum context length is 8192 tokens. However, you requested 8796 tokens "
                            "(700 in the messages, 8096 in the completion).",
                            engine::EngineErrorKind::invalid_request, engine::ContextRefusal{kServed, 700}};
  engine->push({engine::EngineEvent{engine::Failed{{}, std::move(error)}}});
  engine->push({done_with_text("Photosynthesis in plants", {30, 6, 0, 0})});
  run_round();
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].context_window, std::nullopt);
  EXPECT_EQ(requests[1].context_window, kServed);
  EXPECT_EQ(requests[1].counted_prompt_tokens, 700u);
  EXPECT_EQ(stored().title, "Photosynthesis in plants");
  EXPECT_EQ(stored_window(), kServed);
}

TEST_F(SessionTitling, FailedCallsKeepTheTitleAndFreeTheChatOnce) {
  LogCapture logs;
  for (int i = 0; i < 3; ++i) engine->push({failed_with("busy")});
  EXPECT_TRUE(run_round().empty());
  EXPECT_EQ(engine->requests().size(), 3u);
  EXPECT_FALSE(stored().title_usage);
  EXPECT_EQ(stored().title_source, TitleSource::prompt);
  EXPECT_THAT(logs.text(), HasSubstr("title generation failed on every try; title kept"));
  EXPECT_THAT(logs.text(), HasSubstr("attempt=3 error=busy"));
  // After the first failed round a later turn may try again; after the second, not.
  for (int i = 0; i < 3; ++i) engine->push({failed_with("busy")});
  run_round();
  EXPECT_FALSE(agents::titles::claim_session_titling(state->services.titling, *state->services.chats, "c1"));
}

// An endpoint that holds the call open forever (keep-alive comments) must not outlive the core.
TEST_F(SessionTitling, TheCoresStopEndsAHeldCallAndNoFurtherTryStarts) {
  LogCapture logs;
  engine->push(EngineScript{{}, /*wait_for_cancel=*/true});
  auto input = agents::titles::claim_session_titling(state->services.titling, *state->services.chats, "c1");
  ASSERT_TRUE(input);
  auto task = base::spawn_task(runtime.executor(), generate_session_title(services_handle(state), "c1", *input), "titling");
  for (int i = 0; i < 2000 && engine->requests().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(engine->requests().size(), 1u);
  state->services.background_calls.cancel();
  ASSERT_TRUE(task.join_blocking_for(10s).value_or(false));
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_THAT(logs.text(), HasSubstr("attempt=1 error=\"the call was stopped\""));
  EXPECT_EQ(stored().title_source, TitleSource::prompt);
}

TEST_F(SessionTitling, UnusableAnswersSaveTheUsageOnly) {
  for (int i = 0; i < 3; ++i) engine->push({done_with_text("I'm sorry, I can't help with that.", {30, 6, 2, 0})});
  EXPECT_TRUE(run_round().empty());
  auto record = stored();
  EXPECT_EQ(record.title_source, TitleSource::prompt);
  ASSERT_TRUE(record.title_usage);
  EXPECT_EQ(record.title_usage->steps.size(), 3u);
}

TEST_F(SessionTitling, ALearnersRenameWins) {
  auto record = stored();
  record.title = "My own";
  record.title_source = TitleSource::user;
  ASSERT_TRUE(state->services.chats->save_session(record));
  auto applied = apply_generated_title(*state->services.chats, "c1", {"openai-compat:tiny", {{}}, "Generated"});
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, TitleApplied::not_applied);
  EXPECT_EQ(stored().title, "My own");
  EXPECT_TRUE(stored().title_usage);
  EXPECT_EQ(*apply_generated_title(*state->services.chats, "gone", {"m", {}, "T"}), TitleApplied::session_gone);
}

// The chat's own model decides whether the opening exchange may leave for a title, whichever
// provider the title model itself is on.
TEST_F(SessionTitling, AChatOnTheChatGptPlanWithBackgroundUseRefusedGetsNoTitleCall) {
  state = new_app_state(config(), std::string(64, 'a'), runtime.executor());  // with the ChatGPT manager
  ASSERT_NE(state->services.chatgpt, nullptr);
  auto chat_on = [&](std::string provider) {
    auto record = stored();
    record.settings =
        store::session::SessionModelSettings{store::session::ModelRef{std::move(provider), "m"}, std::nullopt, {}};
    ASSERT_TRUE(state->services.chats->save_session(record));
  };
  chat_on("chatgpt-subscription");
  sign_in_chatgpt_account(*state->services.chatgpt, false);
  {
    LogCapture logs;
    EXPECT_TRUE(run_round().empty());
    EXPECT_TRUE(engine->requests().empty());
    EXPECT_EQ(stored().title_source, TitleSource::prompt);
    EXPECT_FALSE(stored().title_usage);
    EXPECT_THAT(logs.text(), HasSubstr("title generation skipped: background use is off chat=c1"));
  }
  // Another provider's chat is not held back by the plan's refusal.
  chat_on("anthropic");
  engine->push({done_with_text("Photosynthesis", {30, 6, 2, 0})});
  EXPECT_EQ(run_round(), (std::vector<std::string>{"chats-changed", "record-changed"}));  // the chat was free again
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(stored().title, "Photosynthesis");
}

TEST_F(SessionTitling, AChatOnTheChatGptPlanIsTitledWithConsentGivenOrNeverAsked) {
  for (const std::optional<bool> consent : {std::optional<bool>(true), std::optional<bool>()}) {
    state = new_app_state(config(), std::string(64, 'a'), runtime.executor());
    auto record = stored();
    record.title_source = TitleSource::prompt;
    record.settings =
        store::session::SessionModelSettings{store::session::ModelRef{"chatgpt-subscription", "m"}, std::nullopt, {}};
    ASSERT_TRUE(state->services.chats->save_session(record));
    sign_in_chatgpt_account(*state->services.chatgpt, consent);
    engine->push({done_with_text("Photosynthesis", {30, 6, 2, 0})});
    EXPECT_EQ(run_round(), (std::vector<std::string>{"chats-changed", "record-changed"}));
    EXPECT_EQ(stored().title_source, TitleSource::generated);
  }
  EXPECT_EQ(engine->requests().size(), 2u);
}

}  // namespace
}  // namespace corvanel::app
