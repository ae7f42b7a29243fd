/*
 * Drives run_wake_turn_with through its outcomes (rejected, consent_refused, conflict, ran)
 * against a real AppState in a temporary directory. A test saves a session with a chosen model, or
 * leaves the chat unsaved, then calls wake(), which blocks until the coroutine finishes. The turn
 * body is replaced by fake_turn, which records its TurnStart and reports the note ids it drained.
 * Tests then check the outcome, the log, the live-turn claim and the recorded start.
 */
#include "app/turns/wake_turn.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "engine/engine_source.h"
#include "store/session/store.h"
#include "support/log_capture.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::app::turns {
namespace {

using api::AppState;
using api::core_config;
using api::new_app_state;

using namespace corvanel::testing;
using agents::jobs::WakeCargo;
using agents::jobs::WakeOutcome;
using corvanel::testing::kChat;

// Notes built here differ only in their id, so the id is what tells them apart in delivery checks.
WakeCargo job_note(std::string id) {
  WakeCargo note;
  note.id = std::move(id);
  note.custom_type = "subagent-steer";
  note.content = "the research is done";
  note.display = true;
  note.details = Json{{"jobId", "j1"}, {"kind", "research"}};
  return note;
}

// Opens the scripted engine for "anthropic-api", in the background only.
class BackgroundSource final : public engine::EngineSource {
 public:
  std::shared_ptr<ScriptedEngine> engine;
  bool provider_is_configured(std::string_view provider) const override { return provider == "anthropic-api"; }
  std::expected<engine::EnginePtr, std::string> open_background_engine(const store::session::ModelRef&) const override {
    return engine;
  }
  // An error here means that a wake taking the foreground path gets no engine and cannot pass for
  // a successful background run.
  std::expected<engine::EnginePtr, std::string> open_engine(const store::session::ModelRef&) const override {
    return std::unexpected(std::string("a wake never opens a foreground engine"));
  }
  std::vector<engine::ModelInfo> list_models() const override { return {}; }
};

class WakeTurn : public ::testing::Test {
 protected:
  // The source is shared with the config, so a test can still reach the same ScriptedEngine
  // through it after the state is built.
  void SetUp() override {
    source->engine = std::make_shared<ScriptedEngine>(runtime.executor());
    auto config = core_config(dir.path());
    config.engine_source = source;
    state = new_app_state(std::move(config), std::string(64, 'c'));
  }
  // Without a model the record keeps the settings session_with gave it. A failed ASSERT here
  // returns from this helper only; the calling test carries on.
  void store(std::optional<store::session::ModelRef> model) {
    auto record = session_with({user("u1", "hi"), assistant("a1", {text_block("hello")}, "stop")});
    if (model) record.settings = store::session::SessionModelSettings{model, std::nullopt, {}};
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  // The runner captures this, which is sound because block_on does not return before the coroutine
  // has ended.
  WakeOutcome wake(std::weak_ptr<Services> weak, std::vector<WakeCargo> notes = {job_note("steer-j1")}) {
    TurnTaskRunner runner = [this](TurnStart start) { return fake_turn(std::move(start)); };
    return runtime.block_on(run_wake_turn_with(std::move(weak), kChat, std::move(notes), std::move(runner)));
  }
  // Stands in for the turn body under its guard: registers the inbox (which takes the notes
  // handed back), releases the claim and answers the drained ids, or crashes.
  boost::asio::awaitable<std::optional<agents::turn::TurnOutcome>> fake_turn(TurnStart start) {
    // Copied rather than moved, since start is still used below and the tests read the copy once
    // the wake is over.
    started.emplace(start);
    std::vector<WakeCargo> drained;
    if (start.state) drained = start.state->job_registry->register_turn_inbox(kChat)->take_all();
    start.state->live_turns.end_live_turn(kChat);
    start.state->job_registry->drain_pending_wakes(kChat, {}, crash);
    // An empty optional is how the runner reports a crash; CrashedTurnIsRejected expects it to
    // become a rejection.
    if (crash) co_return std::nullopt;
    agents::turn::TurnOutcome outcome;
    for (const auto& note : drained) outcome.acknowledged_note_ids.push_back(note.id);
    co_return outcome;
  }

  // Declared first so that it is destroyed last, after the engine and state that were built on it.
  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<BackgroundSource> source = std::make_shared<BackgroundSource>();
  std::shared_ptr<AppState> state;
  // Stays empty when the runner is never called, so check it before dereferencing.
  std::optional<TurnStart> started;
  // Read while the fake turn runs, so set it before calling wake().
  bool crash = false;
};

// The first wake gets an empty weak_ptr, whose lock yields null. The second has a live state, but
// nothing was stored under kChat.
TEST_F(WakeTurn, StateGoneOrChatMissingIsRejected) {
  const auto gone = wake(std::weak_ptr<Services>());
  EXPECT_EQ(gone.kind, WakeOutcome::Kind::rejected);
  EXPECT_EQ(gone.reason, "server is shutting down");
  const auto missing = wake(services_handle(state));
  EXPECT_EQ(missing.kind, WakeOutcome::Kind::rejected);
  EXPECT_EQ(missing.reason, "chat not found");
}

// BackgroundSource also reports this provider as not configured, yet the expected kind is
// consent_refused and not rejected: the consent answer must win over the missing configuration.
TEST_F(WakeTurn, NoBackgroundUseIsRefusedBeforeAnythingRuns) {
  store(store::session::ModelRef{"chatgpt-subscription", "gpt-x"});
  LogCapture log;
  EXPECT_EQ(wake(services_handle(state)).kind, WakeOutcome::Kind::consent_refused);
  EXPECT_EQ(log.text().find("wake.admitted"), std::string::npos) << log.text();
  EXPECT_FALSE(state->services.live_turns.is_turn_running(kChat));
  EXPECT_TRUE(source->engine->requests().empty());
}

// The background opener in BackgroundSource never fails, so the refusal has to stem from
// provider_is_configured returning false. The reason must name the provider, and no claim may be
// left on the chat.
TEST_F(WakeTurn, EngineRefusalIsRejectedWithItsText) {
  store(store::session::ModelRef{"openai-compat", "m"});  // a provider without a key
  const auto outcome = wake(services_handle(state));
  EXPECT_EQ(outcome.kind, WakeOutcome::Kind::rejected);
  EXPECT_NE(outcome.reason.find("openai-compat"), std::string::npos) << outcome.reason;
  EXPECT_FALSE(state->services.live_turns.is_turn_running(kChat));
}

// The claim is taken by hand before the wake, so a wake that released it on its way out would fail
// the last check.
TEST_F(WakeTurn, ChatHeldByAnotherTurnIsAConflict) {
  store(store::session::ModelRef{"anthropic-api", "m1"});
  ASSERT_TRUE(state->services.live_turns.begin_live_turn(kChat));
  LogCapture log;
  EXPECT_EQ(wake(services_handle(state)).kind, WakeOutcome::Kind::conflict);
  EXPECT_EQ(log.text().find("wake.admitted"), std::string::npos) << log.text();
  EXPECT_TRUE(state->services.live_turns.is_turn_running(kChat));  // the other turn's claim stays
}

// Two notes show order as well as delivery: steer-j1 and steer-j2 go through the inbox, fake_turn
// acknowledges them as drained, and the outcome must list them in that same sequence.
TEST_F(WakeTurn, RunningWakeHandsTheNotesToTheTurnInOrder) {
  store(store::session::ModelRef{"anthropic-api", "m1"});
  LogCapture log;
  const auto outcome = wake(services_handle(state), {job_note("steer-j1"), job_note("steer-j2")});
  EXPECT_EQ(outcome.kind, WakeOutcome::Kind::ran);
  EXPECT_EQ(outcome.delivered_note_ids, (std::vector<std::string>{"steer-j1", "steer-j2"}));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->turn->chat_id, kChat);
  EXPECT_FALSE(started->retry);
  EXPECT_EQ(started->session.id, kChat);
  EXPECT_EQ(started->resolved.model, (store::session::ModelRef{"anthropic-api", "m1"}));
  EXPECT_EQ(started->resolved.engine, source->engine);
  EXPECT_NE(log.text().find("wake.admitted chat=chat_test admit_and_compaction_ms="), std::string::npos) << log.text();
}

// Here the runner does start, unlike in the other rejections, and the fake turn has already
// drained the inbox and released its claim when it returns nothing.
TEST_F(WakeTurn, CrashedTurnIsRejected) {
  store(store::session::ModelRef{"anthropic-api", "m1"});
  crash = true;
  const auto outcome = wake(services_handle(state));
  EXPECT_EQ(outcome.kind, WakeOutcome::Kind::rejected);
  EXPECT_EQ(outcome.reason, "the wake turn crashed before settling");
}

}  // namespace
}  // namespace corvanel::app::turns
