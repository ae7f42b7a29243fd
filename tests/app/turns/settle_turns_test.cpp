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

}  // namespace
}  // namespace corvanel::app::turns
