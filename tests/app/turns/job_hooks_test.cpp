/*
 * Runs the job registry's hooks against a real application state kept in a temporary directory.
 * The tests put chat records, settings files, an account or a job in place, then ask the hooks and
 * compare the answers. The hooks look at the stores and the live turn registry on each call, so a
 * test can change a file or claim a turn between two questions to the same hooks object. They
 * reach the state through a handle that does not keep it alive, which the last test relies on.
 */
#include "app/turns/job_hooks.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "store/job_store.h"
#include "store/session/store.h"
#include "support/chatgpt_account.h"
#include "support/files.h"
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
  // This state is built without an executor and no account is signed in, so a model on the ChatGPT
  // plan is refused unless a test builds its own state.
  void SetUp() override { state = new_app_state(core_config(dir.path()), std::string(64, 'c')); }

  // Saves over the chat's earlier record. Without a model the record carries no model settings,
  // which leaves the choice to the strong slot. A failed ASSERT here leaves only this helper, not
  // the calling test.
  void store(std::vector<Json> messages, std::optional<store::session::ModelRef> model = std::nullopt) {
    auto record = session_with(std::move(messages));
    if (model) record.settings = store::session::SessionModelSettings{model, std::nullopt, {}};
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  agents::jobs::JobRegistryHooks hooks() { return job_registry_hooks(services_handle(state)); }

  // Declared before the state so that it is destroyed after it: the stores' directory outlives the
  // stores.
  TempDir dir;
  std::shared_ptr<AppState> state;
};

TEST_F(JobHooks, ReadyForWakeOnlyForAnIdleChatWithNothingOpenForTheLearner) {
  auto h = hooks();
  EXPECT_FALSE(h.ready_for_wake(kChat));  // no such chat
  EXPECT_EQ(h.chat_exists(kChat), agents::jobs::ChatPresence::absent);

  // Each transcript is paired with the expected answer. A quiz call blocks the wake while it has
  // no result, and a result that only says dismissed still blocks it; a result with an answer
  // frees the chat. The ready case with r1 has to stay last, because the checks after the loop
  // read the record it leaves behind.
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

  // The stored transcript was just found ready, so the claimed turn alone turns the answer to
  // false. The claim stays in the registry although the returned record is dropped here.
  ASSERT_TRUE(state->services.live_turns.begin_live_turn(kChat));
  EXPECT_TRUE(h.turn_in_flight(kChat));
  EXPECT_FALSE(h.ready_for_wake(kChat));
}

// The chat's own model decides, else the strong slot; no model anywhere does not hold the work
// back (opening the work's own model refuses what cannot run).
TEST_F(JobHooks, BackgroundUseIsHeldBackOnlyForTheChatGptPlan) {
  // Without a chat model these two settings differ in the provider that decides: the plan is
  // refused for want of an account, the key provider is allowed.
  const Json strong_on_plan = {{"models", {{"strong", {{"model", {{"provider", "chatgpt-subscription"}, {"id", "gpt-x"}}},
                                                       {"thinkingLevel", "low"}}}}}};
  const Json strong_on_key = {{"models", {{"strong", {{"model", {{"provider", "anthropic"}, {"id", "claude-x"}}}}}}}};
  struct Case {
    const char* what;
    std::optional<Json> settings;                   // settings.json, none: no file
    std::optional<store::session::ModelRef> chat;   // the chat's own model
    bool stored = true;                             // false: no record of the chat
    bool allowed;
  };
  const Case cases[] = {
      {"no model anywhere", std::nullopt, std::nullopt, true, true},
      {"the chat's own key model", std::nullopt, store::session::ModelRef{"anthropic", "claude-x"}, true, true},
      {"the chat's own plan model, no account", std::nullopt, store::session::ModelRef{"chatgpt-subscription", "gpt-x"},
       true, false},
      {"the chat's key model over a strong slot on the plan", strong_on_plan,
       store::session::ModelRef{"anthropic", "claude-x"}, true, true},
      {"the strong slot on the plan", strong_on_plan, std::nullopt, true, false},
      {"the strong slot on a key", strong_on_key, std::nullopt, true, true},
      {"no record: the strong slot on the plan", strong_on_plan, std::nullopt, false, false},
      {"no record: the strong slot on a key", strong_on_key, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    // Settings and record are both cleared first, so no case inherits a model from the one before.
    // In the first round there is no chat yet, and value() would throw on an error, so deleting an
    // absent chat has to count as success.
    std::filesystem::remove(dir.path() / "settings.json");
    if (c.settings) corvanel::testing::write_file(dir.path() / "settings.json", c.settings->dump());
    state->services.chats->delete_session(kChat).value();
    if (c.stored) store({}, c.chat);
    EXPECT_EQ(hooks().background_use_allowed(kChat), c.allowed) << c.what;
  }
  // A record that cannot be read is judged by the strong slot alone.
  corvanel::testing::write_file(dir.path() / "chats" / (kChat + ".json"), "{not json");
  // The last case left the strong slot on a key in settings.json, hence true. Once the file is
  // rewritten for the plan, the same unreadable record gives false.
  EXPECT_TRUE(hooks().background_use_allowed(kChat));
  corvanel::testing::write_file(dir.path() / "settings.json", strong_on_plan.dump());
  EXPECT_FALSE(hooks().background_use_allowed(kChat));
  EXPECT_FALSE(hooks().background_use_allowed("../" + kChat));
}

// What the registry asks about a chat whose record is damaged, or by an id that is no file name.
TEST_F(JobHooks, ADamagedRecordOrAnUnsafeIdIsNeverReadyNorHoldsAMessage) {
  store({user("u1", "hi"), assistant("a1", {text_block("hello")}, "stop")});
  auto h = hooks();
  // Shows that the chat was ready while intact, so the refusals below come from the damage alone.
  ASSERT_TRUE(h.ready_for_wake(kChat));
  // Overwrites the record behind the store's back with JSON that breaks off after a key. The
  // existing hooks notice it without being rebuilt.
  corvanel::testing::write_file(dir.path() / "chats" / (kChat + ".json"), "{\"id\":");
  EXPECT_FALSE(h.ready_for_wake(kChat));
  EXPECT_FALSE(h.holds_message(kChat, "u1"));
  EXPECT_EQ(h.chat_exists(kChat), agents::jobs::ChatPresence::present);  // the file is there

  // Unlike the damaged record, which is still present, these ids count as absent: no chat can be
  // stored under them.
  for (const std::string& id : std::vector<std::string>{"../" + kChat, "a/b", ".."}) {
    EXPECT_EQ(h.chat_exists(id), agents::jobs::ChatPresence::absent) << id;
    EXPECT_FALSE(h.ready_for_wake(id)) << id;
    EXPECT_FALSE(h.holds_message(id, "u1")) << id;
    EXPECT_FALSE(h.turn_in_flight(id)) << id;
  }
}

TEST_F(JobHooks, TheChatGptPlanRunsUnattendedOnlyOnAConnectedAccountWithConsent) {
  // The fixture's own state has no executor, so this test replaces it with one built on a runtime,
  // which is what the account manager is checked for next.
  base::Runtime runtime(1);
  state = new_app_state(core_config(dir.path()), std::string(64, 'c'), runtime.executor());
  ASSERT_NE(state->services.chatgpt, nullptr);
  auto h = hooks();
  store({}, store::session::ModelRef{"chatgpt-subscription", "gpt-x"});
  EXPECT_FALSE(h.background_use_allowed(kChat));  // no account: the learner must sign in first

  // Consent has three values: given, refused, or never chosen. The hooks are not rebuilt between
  // calls, so each answer follows from the account as it stands at that moment.
  auto connect = [&](std::optional<bool> consent, bool reconnect_required) {
    corvanel::testing::sign_in_chatgpt_account(*state->services.chatgpt, consent, reconnect_required);
  };
  connect(std::nullopt, false);
  EXPECT_TRUE(h.background_use_allowed(kChat));  // a choice never made counts as given
  connect(true, true);
  EXPECT_FALSE(h.background_use_allowed(kChat));  // consent, but a new sign-in is pending
  // No new sign-in is pending this time, so the refused consent alone holds the work back.
  connect(false, false);
  EXPECT_FALSE(h.background_use_allowed(kChat));
  // The runtime is local and ends with this body, while the fixture's state would live on until
  // the fixture is destroyed. The hooks and the state are therefore dropped by hand, in that
  // order.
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
  // A default delivery starts out pending, as the first check below confirms; the acknowledgement
  // moves it to delivered.
  job.delivery = store::Delivery{};
  ASSERT_TRUE(state->services.jobs->save_job(job));

  // The note's id contains the job's name, yet the first acknowledgement changes nothing: the job
  // is found through jobId in the details, not through the note's id.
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
  // The hook returns nothing, so a job that cannot be loaded shows up only as a log line naming
  // the id.
  note.details = Json{{"jobId", "../escape"}};
  h.ack_job_delivery(kChat, note);
  EXPECT_NE(log.text().find("delivery ack load failed job=../escape"), std::string::npos) << log.text();
}

TEST_F(JobHooks, EveryHookAnswersFalseOnceTheStateIsGone) {
  store({user("u1", "hi")});
  auto h = hooks();
  EXPECT_EQ(h.chat_exists(kChat), agents::jobs::ChatPresence::present);
  // Drops the state while the hooks are still held. Had they owned it, the chat would still be
  // reported as present.
  state.reset();
  // Gone with the state: not known to be deleted.
  EXPECT_EQ(h.chat_exists(kChat), agents::jobs::ChatPresence::unknown);
  EXPECT_FALSE(h.ready_for_wake(kChat));
  EXPECT_FALSE(h.holds_message(kChat, "u1"));
  EXPECT_FALSE(h.background_use_allowed(kChat));
  // There is no result to compare; the check is that the call returns with the state gone and an
  // empty note.
  h.ack_job_delivery(kChat, {});
}

}  // namespace
}  // namespace corvanel::app::turns
