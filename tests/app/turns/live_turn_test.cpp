/*
 * Exercises the live turn registry on its own, without stores or application state. A turn is
 * claimed by chat id, found while it runs and released by id, whoever still holds its record.
 * Failure texts, parked dismissals, the compacting flag and the compaction gates are kept per chat
 * beside the claim, and the tests pin down which calls clear which of them.
 */
#include "app/turns/live_turn.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanel::app::turns {
namespace {

TEST(LiveTurnRegistry, OneClaimPerChatUntilReleased) {
  LiveTurnRegistry registry;
  auto first = registry.begin_live_turn("c1");
  ASSERT_TRUE(first);
  (*first)->sequence = 7;
  (*first)->state.log.push_back(std::make_shared<ChatStreamEvent>());

  // A refused claim leaves the running turn untouched: the lookup still yields the very record of
  // the first claim, not a copy.
  EXPECT_FALSE(registry.begin_live_turn("c1"));
  EXPECT_EQ(registry.find_live_turn("c1"), first);
  EXPECT_TRUE(registry.begin_live_turn("c2"));  // other chats are independent

  registry.end_live_turn("c1");
  EXPECT_FALSE(registry.is_turn_running("c1"));
  EXPECT_FALSE(registry.find_live_turn("c1"));  // though `first` still holds the record
  EXPECT_EQ((*first)->chat_id, "c1");

  // The old record is still held by first, so its address cannot be reused and the inequality
  // below really means a new object. Sequence 7 and the logged event must not carry over.
  auto second = registry.begin_live_turn("c1");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ((*second)->sequence.load(), 0u);
  EXPECT_TRUE((*second)->state.log.empty());
  EXPECT_FALSE((*second)->cancel == (*first)->cancel);
}

TEST(LiveTurnRegistry, SimultaneousClaimsHaveOneWinner) {
  LiveTurnRegistry registry;
  // Atomic because the eight threads may count at the same time. Nobody releases the claim, so the
  // total is 1 in whatever order they run.
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (registry.begin_live_turn("chat")) ++winners;
    });
  }
  // Joining first makes the count final before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(LiveTurnRegistry, FailureTextsAndParkedDismissals) {
  LiveTurnRegistry registry;
  registry.end_live_turn("none");  // absent entries change nothing
  registry.clear_turn_failure("none");
  registry.set_compacting("none", false);
  EXPECT_FALSE(registry.last_turn_failure("none"));
  EXPECT_TRUE(registry.take_dismissals("none").empty());

  // Only the latest text is kept for a chat.
  registry.record_turn_failure("c", "first");
  registry.record_turn_failure("c", "second");
  EXPECT_EQ(registry.last_turn_failure("c"), "second");
  registry.clear_turn_failure("c");
  EXPECT_FALSE(registry.last_turn_failure("c"));

  // Dismissals of both kinds share one queue and come out in the order they were parked. Taking
  // them empties the queue, so a second take finds nothing.
  registry.queue_dismissal("c", DismissedQuestion{"call-1", Json{{"dismissed", true}}});
  registry.queue_dismissal("c", DismissedProblem{"call-2"});
  auto taken = registry.take_dismissals("c");
  // Must stop the test on a wrong count, since the elements are indexed next.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(std::get<DismissedQuestion>(taken[0]).tool_call_id, "call-1");
  EXPECT_EQ(std::get<DismissedProblem>(taken[1]).problem_call_id, "call-2");
  EXPECT_TRUE(registry.take_dismissals("c").empty());
}

TEST(LiveTurnRegistry, ForgettingAChatKeepsItsRunningTurn) {
  LiveTurnRegistry registry;
  ASSERT_TRUE(registry.begin_live_turn("c"));
  registry.record_turn_failure("c", "boom");
  registry.queue_dismissal("c", DismissedProblem{"p"});
  registry.set_compacting("c", true);

  // Clears what is remembered about the chat, but not what is under way: the claim and the
  // compacting flag stay until their own calls end them.
  registry.forget_chat_turn_state("c");
  EXPECT_FALSE(registry.last_turn_failure("c"));
  EXPECT_TRUE(registry.take_dismissals("c").empty());
  EXPECT_TRUE(registry.is_turn_running("c"));
  EXPECT_TRUE(registry.is_compacting("c"));
}

TEST(LiveTurnRegistry, OneCompactionGatePerChat) {
  LiveTurnRegistry registry;
  // Asking again for the same chat must return the same gate, or two callers would not be waiting
  // on a common one.
  auto gate = registry.compaction_gate_for_chat("a");
  EXPECT_EQ(registry.compaction_gate_for_chat("a"), gate);
  EXPECT_NE(registry.compaction_gate_for_chat("b"), gate);
  registry.set_compacting("a", true);
  // The flag is not a counter: set twice, it is cleared by a single false.
  registry.set_compacting("a", true);
  EXPECT_TRUE(registry.is_compacting("a"));
  registry.set_compacting("a", false);
  EXPECT_FALSE(registry.is_compacting("a"));
}

}  // namespace
}  // namespace corvanel::app::turns
