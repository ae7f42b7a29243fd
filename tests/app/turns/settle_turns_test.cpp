#include "app/turns/settle_turns.h"

#include "api/state.h"
#include "app/turns/turn_task.h"
#include "base/async/runtime.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvanel::app::turns {
namespace {

using namespace corvanel::testing;
using namespace std::chrono_literals;

class SettleTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    state = api::new_app_state(api::core_config(dir.path()), std::string(64, 'a'), runtime.executor());
    engine = std::make_shared<ScriptedEngine>(runtime.executor());
    auto record = session_with({user("u1", "Explain entropy")});
    record.id = "c1";
    ASSERT_TRUE(state->services.chats->save_session(record));
  }

  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<api::AppState> state;
  std::shared_ptr<ScriptedEngine> engine;
};

// The stop settles a running turn as the learner's abort does: its reply is stored as aborted.
TEST_F(SettleTurns, ARunningTurnIsAbortedAndSavedBeforeTheStopGoesOn) {
  engine->push(EngineScript{{{engine::TextDelta{"Entropy is"}}}, /*wait_for_cancel=*/true});
  auto claim = state->services.live_turns.begin_live_turn("c1");
  ASSERT_TRUE(claim);
  ResolvedEngine resolved{{"openai-compat", "m"}, 0, std::nullopt, engine};
  TurnStart start{resolved, **state->services.chats->load_session("c1"), services_handle(state), *claim, false};
  auto task = base::spawn_task(runtime.executor(), [](TurnStart start) -> boost::asio::awaitable<void> {
    (void)co_await run_turn_task(std::move(start));
  }(std::move(start)), "turn");
  for (int i = 0; i < 2000 && engine->requests().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(engine->requests().size(), 1u);

  EXPECT_TRUE(runtime.block_on(settle_running_turns(services_handle(state), 10s)));
  EXPECT_FALSE(state->services.live_turns.is_turn_running("c1"));
  const auto messages = (*state->services.chats->load_session("c1"))->messages;
  ASSERT_EQ(messages.size(), 2u);
  const Json reply = store::session::stored_message_to_json_value(messages[1]);
  EXPECT_EQ(reply["role"], "assistant");
  EXPECT_EQ(reply["stopReason"], "aborted");
  EXPECT_TRUE(task.join_blocking_for(10s).has_value());
}

TEST_F(SettleTurns, AClaimThatIsNeverReleasedIsLeftAfterTheLimit) {
  auto claim = state->services.live_turns.begin_live_turn("c1");
  ASSERT_TRUE(claim);
  base::ManualClock clock;
  auto settled = std::async(std::launch::async, [&] { return runtime.block_on(settle_running_turns(services_handle(state), 3s, clock)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE((*claim)->cancel.is_cancelled());
  for (int i = 0; i < 400 && settled.wait_for(0ms) != std::future_status::ready; ++i) {
    clock.advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(settled.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(settled.get());
}

// What a stop left of a chat's turn, and what the start makes of it: a turn whose mark is left
// and whose record holds no settled reply after the marked message is told as crashed.
TEST(SettleCutOffTurnsAtStart, EveryStateAStopLeavesIsSettledOnlyWhenNoReplyWasSaved) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::vector<std::string> settled_replies;  // the first replies the record's turn usage names
    std::optional<std::string> mark;           // the message the mark names; none: no mark
    bool record = true;
    bool crashed;      // the start records the crash text
    bool mark_stays;
  };
  const std::string crash(kTurnCrashUnsavedText);
  const Case cases[] = {
      {"killed before any reply", {user("u1", "Explain entropy")}, {}, "u1", true, true, true},
      {"killed after a step was saved",
       {user("u1", "Explain entropy"), assistant("a1", {tool_call("k1", "web_search")}),
        tool_result("r1", "k1", "web_search")},
       {}, "u1", true, true, true},
      {"killed after the settlement's save", {user("u1", "Explain entropy"), assistant("a1", {text_block("It")}, "stop")},
       {"a1"}, "u1", true, false, false},
      {"a continue after a reply, killed before its own",
       {user("u0", "Hi"), assistant("a0", {text_block("Hello")}, "stop")}, {"a0"}, "a0", true, true, true},
      {"killed before the input was stored", {user("u0", "Hi"), assistant("a0", {text_block("Hello")}, "stop")},
       {"a0"}, "u1", true, false, false},
      {"an input that started no turn", {user("u1", "Explain entropy")}, {}, std::nullopt, true, false, false},
      // A power loss can keep a mark's name and lose its content: it still says a turn started.
      {"an emptied mark, killed before any reply", {user("u1", "Explain entropy")}, {}, "", true, true, true},
      {"an emptied mark, killed after a step was saved",
       {user("u0", "Hi"), assistant("a0", {text_block("Hello")}, "stop"), user("u1", "Explain entropy"),
        assistant("a1", {tool_call("k1", "web_search")}), tool_result("r1", "k1", "web_search")},
       {"a0"}, "", true, true, true},
      {"an emptied mark, killed after the settlement's save",
       {user("u1", "Explain entropy"), assistant("a1", {text_block("It")}, "stop")}, {"a1"}, "", true, false, false},
      {"an emptied mark, killed before the input was stored",
       {user("u0", "Hi"), assistant("a0", {text_block("Hello")}, "stop")}, {"a0"}, "", true, false, false},
      {"a chat deleted since", {}, {}, "u1", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Runtime runtime{1};
    TempDir dir;
    auto state = api::new_app_state(api::core_config(dir.path()), std::string(64, 'a'), runtime.executor());
    const store::session::ChatStore& chats = *state->services.chats;
    {
      auto record = session_with(c.messages);
      record.id = "c1";
      for (const std::string& reply : c.settled_replies) {
        store::session::TurnUsage usage;
        usage.id = "turn_" + reply;
        usage.message_id = reply;
        record.turns.push_back(std::move(usage));
      }
      ASSERT_TRUE(chats.save_session(record));
    }
    if (c.mark) {
      ASSERT_TRUE(chats.mark_turn_started("c1", *c.mark));
    }
    if (!c.record) {
      ASSERT_TRUE(chats.delete_session("c1"));
    }
    EXPECT_EQ(chats.list_session_ids()->size(), c.record ? 1u : 0u);  // a mark is no record

    settle_cut_off_turns_at_start(state->services);
    EXPECT_EQ(state->services.live_turns.last_turn_failure("c1"), c.crashed ? std::optional(crash) : std::nullopt);
    auto marks = chats.turn_marks_left();
    ASSERT_TRUE(marks);
    EXPECT_EQ(marks->size(), c.mark_stays ? 1u : 0u);
    if (c.record) {
      EXPECT_EQ((*chats.load_session("c1"))->messages.size(), c.messages.size());  // nothing is written
    }
  }
}

}  // namespace
}  // namespace corvanel::app::turns
