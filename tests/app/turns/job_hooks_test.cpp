#include "app/turns/job_hooks.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "store/job_store.h"
#include "store/session/store.h"
#include "support/chatgpt_account.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::app::turns {
namespace {

using api::AppState;
using api::core_config;
using api::new_app_state;

using namespace corvanel::testing;
using corvanel::testing::kChat;

class JobHooks : public ::testing::Test {
 protected:
  void SetUp() override { state = new_app_state(core_config(dir.path()), std::string(64, 'c')); }

  void store(std::vector<Json> messages, std::optional<store::session::ModelRef> model = std::nullopt) {
    auto record = session_with(std::move(messages));
    if (model) record.settings = store::session::SessionModelSettings{model, std::nullopt, {}};
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  agents::jobs::JobRegistryHooks hooks() { return job_registry_hooks(services_handle(state)); }

  TempDir dir;
  std::shared_ptr<AppState> state;
};

TEST_F(JobHooks, ReadyForWakeOnlyForAnIdleChatWithNothingOpenForTheLearner) {
  auto h = hooks();
  EXPECT_FALSE(h.ready_for_wake(kChat));  // no such chat
  EXPECT_EQ(h.chat_exists(kChat), agents::jobs::ChatPresence::absent);

  const std::pair<std::vector<Json>, bool> cases[] = {
      {{user("u1", "hi"), assistant("a1", {text_block("hello")}, "stop")}, true},
      {{assistant("a1", {tool_call("q1", "quiz")})}, false},  // a question waits for the learner
      {{assistant("a1", {tool_call("q1", "quiz")}), tool_result("r1", "q1", "quiz", {{"dismissed", true}})}, false},
      {{marker("m1", "problem-dismissed")}, false},
      {{assistant("a1", {tool_call("q1", "quiz")}), tool_result("r1", "q1", "quiz", {{"answer", 1}})}, true},
  };
  for (const auto& [messages, ready] : cases) {
    store(messages);
    EXPECT_EQ(h.ready_for_wake(kChat), ready) << Json(messages).dump();
  }
  EXPECT_EQ(h.chat_exists(kChat), agents::jobs::ChatPresence::present);
  EXPECT_TRUE(h.holds_message(kChat, "r1"));
  EXPECT_FALSE(h.holds_message(kChat, "r2"));

  ASSERT_TRUE(state->services.live_turns.begin_live_turn(kChat));
  EXPECT_TRUE(h.turn_in_flight(kChat));
  EXPECT_FALSE(h.ready_for_wake(kChat));
}

TEST_F(JobHooks, BackgroundUseNeedsAChatModelOtherThanTheChatGptPlan) {
  auto h = hooks();
  store({});
  EXPECT_FALSE(h.background_use_allowed(kChat));  // no model anywhere
  store({}, store::session::ModelRef{"anthropic", "claude-x"});
  EXPECT_TRUE(h.background_use_allowed(kChat));
  store({}, store::session::ModelRef{"chatgpt-subscription", "gpt-x"});
  EXPECT_FALSE(h.background_use_allowed(kChat));
}

TEST_F(JobHooks, TheChatGptPlanRunsUnattendedOnlyOnAConnectedAccountWithConsent) {
  base::Runtime runtime(1);
  state = new_app_state(core_config(dir.path()), std::string(64, 'c'), runtime.executor());
  ASSERT_NE(state->services.chatgpt, nullptr);
  auto h = hooks();
  store({}, store::session::ModelRef{"chatgpt-subscription", "gpt-x"});
  EXPECT_FALSE(h.background_use_allowed(kChat));  // no account: the learner must sign in first

  auto connect = [&](std::optional<bool> consent, bool reconnect_required) {
    corvanel::testing::sign_in_chatgpt_account(*state->services.chatgpt, consent, reconnect_required);
  };
  connect(std::nullopt, false);
  EXPECT_TRUE(h.background_use_allowed(kChat));  // a choice never made counts as given
  connect(true, true);
  EXPECT_FALSE(h.background_use_allowed(kChat));  // consent, but a new sign-in is pending
  connect(false, false);
  EXPECT_FALSE(h.background_use_allowed(kChat));
  h = {};
  state.reset();  // before the runtime its account client was made on
}

TEST_F(JobHooks, AcknowledgementMarksTheJobsDeliveryDelivered) {
  store::JobRecord job;
  job.id = "job1";
  job.kind = "research";
  job.chat_id = kChat;
  job.tool_call_id = "call1";
  job.status = store::JobStatus::done;
  job.delivery = store::Delivery{};
  ASSERT_TRUE(state->services.jobs->save_job(job));

  agents::jobs::WakeCargo note;
  note.id = "steer-job1";
  note.custom_type = "subagent-steer";
  auto h = hooks();
  h.ack_job_delivery(kChat, note);  // no details: nothing to acknowledge
  EXPECT_EQ((*state->services.jobs->load_job("job1"))->delivery->status, store::DeliveryStatus::pending);

  note.details = Json{{"jobId", "job1"}};
  h.ack_job_delivery(kChat, note);
  EXPECT_EQ((*state->services.jobs->load_job("job1"))->delivery->status, store::DeliveryStatus::delivered);

  LogCapture log;
  note.details = Json{{"jobId", "../escape"}};
  h.ack_job_delivery(kChat, note);
  EXPECT_NE(log.text().find("delivery ack load failed job=../escape"), std::string::npos) << log.text();
}

TEST_F(JobHooks, EveryHookAnswersFalseOnceTheStateIsGone) {
  store({user("u1", "hi")});
  auto h = hooks();
  EXPECT_EQ(h.chat_exists(kChat), agents::jobs::ChatPresence::present);
  state.reset();
  // Gone with the state: not known to be deleted.
  EXPECT_EQ(h.chat_exists(kChat), agents::jobs::ChatPresence::unknown);
  EXPECT_FALSE(h.ready_for_wake(kChat));
  EXPECT_FALSE(h.holds_message(kChat, "u1"));
  EXPECT_FALSE(h.background_use_allowed(kChat));
  h.ack_job_delivery(kChat, {});
}

}  // namespace
}  // namespace corvanel::app::turns
