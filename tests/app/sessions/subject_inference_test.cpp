#include "app/sessions/subject_inference.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "engine/engine_source.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"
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
using api::core_config;
using api::new_app_state;

using corvanel::testing::done_with_text;

using namespace corvanel::testing;
using ::testing::HasSubstr;

class SubjectInference : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<ScriptedEngine>(runtime.executor(), engine::EngineDescriptor{"openai-compat", "tiny", "Tiny"},
                                              capabilities);
    // A list fetched just now: no test asks the OpenStax hosts.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    write_file(dir.path() / "openstax-books.json",
               R"({"fetchedAt":)" + std::to_string(now) + R"(,"books":[{"id":"osbooks-chemistry","title":"Chemistry 2e"}]})");
    auto config = core_config(dir.path());
    config.engine_source = std::make_shared<OneEngineSource>(engine);
    state = new_app_state(std::move(config), std::string(64, 'a'));
    write_file(state->services.settings_path, R"({"models":{"cheap":{"model":{"provider":"openai-compat","id":"tiny"}}}})");
    save({user("u1", "  my orgo midterm is friday  ")});
  }
  void save(std::vector<Json> messages) {
    auto record = session_with(std::move(messages));
    record.id = "c1";
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  store::session::SessionRecord stored() { return **state->services.chats->load_session("c1"); }
  bool in_flight() {
    std::lock_guard hold(state->services.subjecting.inferring.mutex);
    return state->services.subjecting.inferring.value.contains("c1");
  }

  base::Runtime runtime{2};
  TempDir dir;
  engine::EngineCapabilities capabilities{std::nullopt, std::nullopt, {engine::InputKind::text}, {}};
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<AppState> state;
};

TEST_F(SubjectInference, TheFirstMessageIsSortedOnce) {
  engine->push({done_with_text(R"({"kind": "course", "discipline": "chemistry", "book": "not-listed"})", {40, 9, 0, 0})});
  runtime.block_on(infer_session_subject(services_handle(state), "c1", "my orgo midterm is friday"));
  auto record = stored();
  const auto* subject = store::session::known_value(record.subject);
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(subject->discipline, "chemistry");
  EXPECT_FALSE(subject->book);  // only a listed book is accepted
  EXPECT_EQ(subject->source, store::SubjectSource::inferred);
  ASSERT_TRUE(record.subject_usage);
  EXPECT_EQ(record.subject_usage->model, "openai-compat:tiny");
  EXPECT_EQ(record.subject_usage->steps.at(0).input_tokens, 40u);
  EXPECT_THAT(engine->requests().at(0).messages.at(0).parts.size(), 1u);
}

// The subject model stated at 2,000,000 tokens on an endpoint that holds 8,192.
class SubjectInferenceInAWindow : public SubjectInference {
 protected:
  void SetUp() override {
    capabilities.context_window = 2'000'000;
    capabilities.max_output_tokens = 4'096;
    SubjectInference::SetUp();
  }
};

TEST_F(SubjectInferenceInAWindow, ARefusedCallIsSentAgainInTheNamedWindowWhichTheChatKeeps) {
  engine::EngineError error{"This model's maximum context length is 8192 tokens. However, you requested 8996 tokens "
                            "(900 in the messages, 8096 in the completion).",
                            engine::EngineErrorKind::invalid_request, engine::ContextRefusal{8'192, 900}};
  engine->push({engine::EngineEvent{engine::Failed{{}, std::move(error)}}});
  engine->push({done_with_text(R"({"kind": "course", "discipline": "chemistry", "book": null})", {40, 9, 0, 0})});
  runtime.block_on(infer_session_subject(services_handle(state), "c1", "my orgo midterm is friday"));
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].context_window, 8'192u);
  EXPECT_EQ(requests[1].counted_prompt_tokens, 900u);
  const auto record = stored();
  ASSERT_NE(store::session::known_value(record.subject), nullptr);
  EXPECT_EQ(store::session::known_value(record.subject)->discipline, "chemistry");
  EXPECT_EQ(store::session::named_context_window(record, {"openai-compat", "tiny", "", 2'000'000}), 8'192u);
}

TEST_F(SubjectInference, TheModelChoosesFromTheCachedBookList) {
  LogCapture logs;
  engine->push({done_with_text(R"({"kind": "course", "discipline": "chemistry", "book": "osbooks-chemistry"})", {1, 1, 0, 0})});
  runtime.block_on(infer_session_subject(services_handle(state), "c1", "my orgo midterm is friday"));
  EXPECT_EQ(store::session::known_value(stored().subject)->book, "osbooks-chemistry");
  const auto requests = engine->requests();
  const auto* text = std::get_if<engine::TextPart>(&requests.at(0).messages.at(0).parts.at(0));
  ASSERT_NE(text, nullptr);
  EXPECT_THAT(text->text, HasSubstr("OpenStax books:\nosbooks-chemistry \xE2\x80\x94 Chemistry 2e"));
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("without the book list")));
  EXPECT_FALSE(in_flight());
}

TEST_F(SubjectInference, TheSpawnerGuardsOneInferencePerSession) {
  auto record = stored();
  auto ex = runtime.executor();
  engine->push(EngineScript{{}, true});  // held open: the first inference stays in flight
  spawn_subject_inference(services_handle(state), record, ex);
  EXPECT_TRUE(in_flight());
  spawn_subject_inference(services_handle(state), record, ex);  // already running: nothing new
  release_subject_slot(state->services.subjecting, "c1");
  EXPECT_FALSE(in_flight());

  save({user("u1", "first"), assistant("a1", {text_block("hi")}, "stop"), user("u2", "second")});
  spawn_subject_inference(services_handle(state), stored(), ex);  // two learner messages
  save({user("u1", "  \n ")});
  spawn_subject_inference(services_handle(state), stored(), ex);  // no text
  EXPECT_FALSE(in_flight());
}

TEST_F(SubjectInference, ALearnersChoiceWinsAndAFailureLeavesItUnset) {
  LogCapture logs;
  engine->push({engine::EngineEvent{engine::Failed{{}, {"busy", engine::EngineErrorKind::overloaded}}}});
  runtime.block_on(infer_session_subject(services_handle(state), "c1", "x"));
  EXPECT_FALSE(stored().subject);
  EXPECT_THAT(logs.text(), HasSubstr("subject inference failed; subject left unset chat=c1 error=busy"));

  auto record = stored();
  record.subject = store::SessionSubject{"history", std::nullopt, store::SubjectKind::general, store::SubjectSource::user};
  ASSERT_TRUE(state->services.chats->save_session(record));
  auto applied = apply_inferred_subject(*state->services.chats, "c1", {"m", {"physics", std::nullopt}, {}});
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, SubjectApplied::not_applied);
  EXPECT_EQ(store::session::known_value(stored().subject)->discipline, "history");
  EXPECT_TRUE(stored().subject_usage);
}

// The chat's own model decides whether the first message may leave for a subject, whichever
// provider the subject model itself is on.
TEST_F(SubjectInference, TheChatGptPlansBackgroundConsentGatesTheCall) {
  auto config = core_config(dir.path());
  config.engine_source = std::make_shared<OneEngineSource>(engine);
  state = new_app_state(std::move(config), std::string(64, 'a'), runtime.executor());  // with the ChatGPT manager
  ASSERT_NE(state->services.chatgpt, nullptr);
  auto chat_on = [&](std::string provider) {
    auto record = stored();
    record.settings =
        store::session::SessionModelSettings{store::session::ModelRef{std::move(provider), "m"}, std::nullopt, {}};
    ASSERT_TRUE(state->services.chats->save_session(record));
  };
  auto infer = [&] {
    {
      std::lock_guard hold(state->services.subjecting.inferring.mutex);
      state->services.subjecting.inferring.value.insert("c1");  // claimed as the spawner does
    }
    runtime.block_on(infer_session_subject(services_handle(state), "c1", "my orgo midterm is friday"));
  };
  const auto answer = R"({"kind": "course", "discipline": "chemistry", "book": null})";

  chat_on("chatgpt-subscription");
  sign_in_chatgpt_account(*state->services.chatgpt, false);
  {
    LogCapture logs;
    infer();
    EXPECT_TRUE(engine->requests().empty());
    EXPECT_FALSE(stored().subject);
    EXPECT_FALSE(stored().subject_usage);
    EXPECT_FALSE(in_flight());  // free for a later round
    EXPECT_THAT(logs.text(), HasSubstr("subject inference skipped: background use is off chat=c1"));
  }
  // Consent given, or never asked: the round runs.
  for (const std::optional<bool> consent : {std::optional<bool>(true), std::optional<bool>()}) {
    sign_in_chatgpt_account(*state->services.chatgpt, consent);
    engine->push({done_with_text(answer, {40, 9, 0, 0})});
    infer();
    EXPECT_TRUE(stored().subject);
  }
  // Another provider's chat is not held back by the plan's refusal.
  chat_on("anthropic");
  sign_in_chatgpt_account(*state->services.chatgpt, false);
  engine->push({done_with_text(answer, {40, 9, 0, 0})});
  infer();
  EXPECT_EQ(engine->requests().size(), 3u);
}

// An endpoint that holds the call open forever (keep-alive comments) must not outlive the core.
TEST_F(SubjectInference, TheCoresStopEndsAHeldCall) {
  LogCapture logs;
  engine->push(EngineScript{{}, /*wait_for_cancel=*/true});
  auto task = base::spawn_task(runtime.executor(), infer_session_subject(services_handle(state), "c1", "orgo"), "subject inference");
  for (int i = 0; i < 2000 && engine->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(engine->requests().size(), 1u);
  state->services.background_calls.cancel();
  ASSERT_TRUE(task.join_blocking_for(std::chrono::seconds(10)).value_or(false));
  EXPECT_THAT(logs.text(), HasSubstr("subject left unset chat=c1 error=\"the call was stopped\""));
  EXPECT_FALSE(stored().subject);
}

}  // namespace
}  // namespace corvanel::app
