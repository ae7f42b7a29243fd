// The pool of held sessions in virtual time. A held session here has no process: the test
// writes its output through the session's input channel and sees its close through its
// waiting MCP call, which the close answers Closed.
#include "bridge/reuse_pool.h"

#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvanel::bridge {
namespace {

using namespace std::chrono_literals;

struct HeldFake {
  CliSession session;
  base::Sender<SessionInput> output;       // what the "program" writes
  base::Receiver<ToolCallReply> call;      // its waiting MCP call
  base::Receiver<std::string> stdin_lines;  // what the bridge wrote to it
};

HeldFake held_fake(const std::string& tool_use_id, const std::string& chat = "chat-1") {
  HeldFake fake;
  auto [out_tx, out_rx] = base::channel<SessionInput>(8);
  auto [reply_tx, reply_rx] = base::channel<ToolCallReply>(1);
  auto [stdin_tx, stdin_rx] = base::unbounded_channel<std::string>();
  fake.session.inbox = std::move(out_rx);
  fake.session.waiting_calls.emplace(tool_use_id, std::move(reply_tx));
  fake.session.batch = new_tool_batch({{"read", "Reads.", Json{{"type", "object"}}}});
  fake.session.batch.matched.push_back(AdmittedCall{tool_use_id, "read", Json::object()});
  fake.session.batch.admitted_ids.insert(tool_use_id);
  fake.session.held.pending_calls = {{tool_use_id, "read"}};
  fake.session.held.spec.model = chat;
  fake.session.stdin_queue = stdin_tx;
  fake.output = std::move(out_tx);
  fake.call = std::move(reply_rx);
  fake.stdin_lines = std::move(stdin_rx);
  return fake;
}

SessionInput output_line(std::string text) { return SessionInput{base::LineRead{base::LineRead::Kind::line, std::move(text)}}; }

class ReusePoolTest : public ::testing::Test {
 protected:
  void put(HeldFake& fake, const std::string& chat, std::vector<std::string> ids, std::size_t capacity = 4,
           base::CancelSignal cancel = {}) {
    rt.block_on(reuse_pool_put(pool, chat, std::move(ids), std::move(fake.session), capacity, 600s, std::move(cancel)));
  }
  std::optional<Handover> take(const std::string& chat, std::vector<std::string> ids) {
    return rt.block_on(reuse_pool_take(pool, chat, std::move(ids)));
  }
  // Whether the session's waiting call was answered Closed within `limit` (real time).
  bool closed(HeldFake& fake, std::chrono::milliseconds limit = 5s) {
    auto reply = rt.block_on(base::with_timeout(fake.call.receive(), limit));
    return reply && *reply && std::holds_alternative<ToolCallClosed>(**reply);
  }
  void send(HeldFake& fake, SessionInput input) { rt.block_on(fake.output.send(std::move(input))).value(); }

  // Declared so that the tasks end before the clock they sleep on and the log they write.
  testing::LogCapture logs;
  base::ManualClock clock;
  base::Runtime rt{2};
  std::shared_ptr<ReusePool> pool = std::make_shared<ReusePool>(clock);
};

TEST_F(ReusePoolTest, ATakeFindsTheSessionUnderItsChatAndIdsInAnyOrderOnly) {
  HeldFake fake = held_fake("t1");
  put(fake, "chat-1", {"t2", "t1"});
  const std::pair<std::string, std::vector<std::string>> misses[] = {
      {"chat-2", {"t1", "t2"}}, {"chat-1", {"t1"}}, {"chat-1", {"t1", "t2", "t3"}}, {"chat-1", {"t1", "t1", "t2"}}};
  for (const auto& [chat, ids] : misses) {
    EXPECT_FALSE(take(chat, ids)) << chat << " " << ids.size();
    EXPECT_EQ(pool->size(), 1u);
  }
  auto handover = take("chat-1", {"t1", "t2"});
  ASSERT_TRUE(handover);
  auto* held = std::get_if<HandoverSession>(&*handover);
  ASSERT_NE(held, nullptr);
  // Handed over alive: its call still waits, now in the taker's hands.
  EXPECT_TRUE(held->session.waiting_calls.contains("t1"));
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_FALSE(take("chat-1", {"t1", "t2"}));
  EXPECT_EQ(logs.text().find("bridge.reuse."), std::string::npos);
}

TEST_F(ReusePoolTest, TheIdleLimitReapsTheSessionWhateverItWritesMeanwhile) {
  HeldFake fake = held_fake("t1");
  put(fake, "chat-1", {"t1"});
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(300s);
  // A blank line and a control request of the program keep it held and do not move the limit.
  send(fake, output_line("   "));
  send(fake, output_line(R"({"type":"control_request","request_id":"r9","request":{"subtype":"can_use_tool"}})"));
  auto refusal = rt.block_on(base::with_timeout(fake.stdin_lines.receive(), 5s));
  ASSERT_TRUE(refusal && *refusal);
  EXPECT_NE((**refusal).find("r9"), std::string::npos);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(299s);
  EXPECT_FALSE(closed(fake, 100ms));
  EXPECT_EQ(pool->size(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(closed(fake));
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_NE(logs.text().find("corvanel_bridge::reuse debug bridge.reuse.idle_reaped session=chat-1"),
            std::string::npos)
      << logs.text();
}

TEST_F(ReusePoolTest, APutBeyondTheCapacityEvictsTheOldestAndClosesIt) {
  std::vector<HeldFake> fakes;
  for (int i = 0; i < 5; ++i) fakes.push_back(held_fake("t" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) {
    put(fakes[i], "chat-" + std::to_string(i), {"t" + std::to_string(i)});
    clock.advance(1s);
  }
  EXPECT_TRUE(closed(fakes[0]));
  EXPECT_EQ(pool->size(), 4u);
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(closed(fakes[i], 20ms)) << i;
  const std::string text = logs.text();
  EXPECT_NE(text.find("bridge.reuse.evicted (cap) session=chat-0"), std::string::npos) << text;
  EXPECT_EQ(text.find("evicted (cap) session=chat-1"), std::string::npos) << text;
}

TEST_F(ReusePoolTest, APutUnderAHeldKeyReplacesItAndACapacityOfZeroHoldsNothing) {
  HeldFake first = held_fake("t1");
  HeldFake second = held_fake("t1");
  put(first, "chat-1", {"t1"});
  put(second, "chat-1", {"t1"});
  EXPECT_TRUE(closed(first));
  EXPECT_EQ(pool->size(), 1u);
  HeldFake none = held_fake("t9");
  put(none, "chat-9", {"t9"}, 0);
  EXPECT_TRUE(closed(none));
  EXPECT_FALSE(take("chat-9", {"t9"}));
  EXPECT_EQ(logs.text().find("bridge.reuse."), std::string::npos) << logs.text();
}

TEST_F(ReusePoolTest, AnAbortWhileHeldClosesTheSessionAndForgetsItsEntry) {
  HeldFake fake = held_fake("t1");
  base::CancelSignal turn;
  put(fake, "chat-1", {"t1"}, 4, turn);
  turn.cancel();
  EXPECT_TRUE(closed(fake));
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_NE(logs.text().find("bridge.reuse.aborted_while_held session=chat-1"), std::string::npos);
}

// A holder that ends before anything else happens (its turn was aborted already) leaves no
// entry behind: a dead one would take a slot and make the next put evict a live session.
TEST_F(ReusePoolTest, AHolderThatEndsFirstLeavesNoEntryToEvictALiveSessionFor) {
  HeldFake live = held_fake("t1");
  put(live, "chat-1", {"t1"}, 2);
  clock.advance(1s);
  HeldFake aborted = held_fake("t2");
  base::CancelSignal already;
  already.cancel();
  put(aborted, "chat-2", {"t2"}, 2, already);
  EXPECT_TRUE(closed(aborted));
  EXPECT_EQ(pool->size(), 1u);
  clock.advance(1s);
  HeldFake next = held_fake("t3");
  put(next, "chat-3", {"t3"}, 2);
  EXPECT_FALSE(closed(live, 50ms));
  EXPECT_TRUE(pool->contains(make_reuse_key("chat-1", {"t1"})));
  EXPECT_TRUE(pool->contains(make_reuse_key("chat-3", {"t3"})));
  EXPECT_EQ(logs.text().find("evicted (cap)"), std::string::npos) << logs.text();
  EXPECT_FALSE(take("chat-2", {"t2"}));
}

TEST_F(ReusePoolTest, WhatTheProgramWritesWhileHeldKeepsOrEndsTheHold) {
  const std::string moved_on = "CLI moved on while harness tool calls were waiting";
  const std::pair<SessionInput, std::string> cases[] = {
      {output_line(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})"),
       moved_on},
      {output_line(R"({"type":"stream_event","event":{"type":"message_start","message":{}}})"), moved_on},
      {output_line(R"({"type":"result","subtype":"success","is_error":false})"),
       "CLI failed: CLI finished without a completed message"},
      {output_line("not json"), "malformed stream output"},
      {output_line(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})"),
       "CLI refused a harness tool call before MCP admission"},
      {SessionInput{base::LineRead{base::LineRead::Kind::end, {}}}, "CLI exited unexpectedly (exit signal)"},
      {SessionInput{ToolServerMessage{PendingToolCall{"rm", std::string("t7"), Json::object(), {}}}},
       "undeclared tool: rm"},
  };
  int n = 0;
  for (const auto& [input, text] : cases) {
    const std::string chat = "chat-" + std::to_string(n++);
    HeldFake fake = held_fake("t1");
    put(fake, chat, {"t1"});
    send(fake, input);
    ASSERT_TRUE(closed(fake)) << text;
    // Closed at once, yet still in the pool: the step that continues it learns why.
    EXPECT_TRUE(pool->contains(make_reuse_key(chat, {"t1"}))) << text;
    auto handover = take(chat, {"t1"});
    ASSERT_TRUE(handover) << text;
    const auto* failed = std::get_if<HandoverFailed>(&*handover);
    ASSERT_NE(failed, nullptr) << text;
    EXPECT_EQ(failed->error.text(), text);
    EXPECT_EQ(failed->held.pending_calls, (std::vector<std::pair<std::string, std::string>>{{"t1", "read"}}));
    EXPECT_NE(logs.text().find("bridge.reuse.failed_while_held session=" + chat + " error=\"" + text + "\""),
              std::string::npos)
        << logs.text();
  }
}

TEST_F(ReusePoolTest, ACallThatArrivesWhileHeldJoinsTheWaitingCalls) {
  HeldFake fake = held_fake("t1");
  put(fake, "chat-1", {"t1"});
  auto [reply_tx, reply_rx] = base::channel<ToolCallReply>(1);
  send(fake, SessionInput{ToolServerMessage{PendingToolCall{"read", std::string("t2"), Json::object(), reply_tx}}});
  reply_tx = {};
  send(fake, SessionInput{CallChannelClosed{}});
  // Its refusal shows that the holder has applied the two inputs before it.
  send(fake, output_line(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})"));
  auto refusal = rt.block_on(base::with_timeout(fake.stdin_lines.receive(), 5s));
  ASSERT_TRUE(refusal && *refusal);
  std::optional<Handover> handover = take("chat-1", {"t1"});
  ASSERT_TRUE(handover);
  auto* held = std::get_if<HandoverSession>(&*handover);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->session.waiting_calls.contains("t2"));
  EXPECT_FALSE(held->session.call_channel_open);
}

TEST_F(ReusePoolTest, TheDrainEndsOnlyOnceEveryHeldSessionIsClosed) {
  std::vector<HeldFake> fakes;
  for (int i = 0; i < 3; ++i) fakes.push_back(held_fake("t" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) put(fakes[i], "chat-" + std::to_string(i), {"t" + std::to_string(i)});
  // One of them failed while held and is closed already: the drain still ends.
  send(fakes[2], output_line("not json"));
  ASSERT_TRUE(closed(fakes[2]));
  rt.block_on(reuse_pool_drain(pool));
  EXPECT_EQ(pool->size(), 0u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(closed(fakes[i], 1s)) << i;
  EXPECT_EQ(logs.text().find("bridge.reuse.idle_reaped"), std::string::npos);
  EXPECT_EQ(logs.text().find("evicted"), std::string::npos);
  rt.block_on(reuse_pool_drain(pool));  // an empty pool drains at once
}

// A take at the moment the idle limit passes gets the live session or nothing, never a
// session that is being closed.
TEST_F(ReusePoolTest, ATakeThatRacesTheIdleLimitGetsTheSessionOrNothing) {
  for (int round = 0; round < 20; ++round) {
    HeldFake fake = held_fake("t1");
    const std::string chat = "race-" + std::to_string(round);
    put(fake, chat, {"t1"});
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    std::thread advance([&] { clock.advance(600s); });
    auto handover = take(chat, {"t1"});
    advance.join();
    if (handover) {
      auto* held = std::get_if<HandoverSession>(&*handover);
      ASSERT_NE(held, nullptr);
      EXPECT_TRUE(held->session.waiting_calls.contains("t1"));
    } else {
      EXPECT_TRUE(closed(fake));
    }
  }
}

}  // namespace
}  // namespace corvanel::bridge
