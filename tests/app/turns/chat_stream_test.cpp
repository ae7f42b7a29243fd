#include "app/turns/chat_stream.h"

#include "base/async/runtime.h"
#include "store/session/record_json.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvanel::app::turns {
namespace {

using namespace std::chrono_literals;
using agents::turn::ContextSizeEvent;
using agents::turn::MessageAppendedEvent;
using agents::turn::TextDeltaEvent;
using agents::turn::ThinkingDeltaEvent;
using agents::turn::TurnEnd;
using agents::turn::TurnEvent;
using agents::turn::TurnFinishedEvent;
using agents::turn::TurnFinishReason;
using agents::turn::TurnStartEvent;
using store::session::StoredMessage;

struct Seen {
  std::string name;
  std::uint64_t sequence;
  Json data;
  bool operator==(const Seen&) const = default;
};

Seen seen(const ChatStreamEventPtr& event) { return {event->name, event->sequence, event->data}; }

std::vector<Seen> seen_all(const std::vector<ChatStreamEventPtr>& events) {
  std::vector<Seen> out;
  for (const auto& e : events) out.push_back(seen(e));
  return out;
}

Json update_data(std::string_view thinking, std::string_view reply) {
  return Json{{"message", streaming_message_json(thinking, reply)}};
}

StoredMessage stored(const Json& message) { return testing::session_with({message}).messages.at(0); }

class ChatStream : public ::testing::Test {
 protected:
  // The events that reached the live channel since `receiver` subscribed, `n` of them.
  std::vector<Seen> receive(base::BroadcastReceiver<LiveChannelItem>& receiver, std::size_t n) {
    std::vector<Seen> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto got = rt.block_on(receiver.receive());
      if (!got || !got->get()) {
        ADD_FAILURE() << "the channel gave no event";
        break;
      }
      out.push_back(seen(got->get()));
    }
    return out;
  }
  // The next event on the channel, after publishing a marker: shows that nothing else was
  // sent before it.
  Seen next_after_probe(base::BroadcastReceiver<LiveChannelItem>& receiver) {
    publish_chat_event(*turn, "probe", Json::object());
    return receive(receiver, 1).at(0);
  }

  // The next event, or a failure once `limit` passes without one.
  Seen receive_within(base::BroadcastReceiver<LiveChannelItem>& receiver, std::chrono::seconds limit) {
    base::CancelSignal late;
    std::jthread timer([late, limit](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, limit, [] { return false; });
      late.cancel();
    });
    auto got = rt.block_on(receiver.receive(late));
    if (!got || !got->get()) {
      ADD_FAILURE() << "no event within the limit";
      return {};
    }
    return seen(got->get());
  }

  void apply(TurnEvent event) { apply_turn_event(*turn, std::move(event)); }

  base::Runtime rt{1, 1};
  LiveTurnPtr turn = new_live_turn("c1");
};

TEST_F(ChatStream, PendingTextGoesOutAheadOfTheNextEventAndIsNeverLogged) {
  auto sub = subscribe_chat_stream(*turn);
  apply({TurnStartEvent{}});
  apply({TextDeltaEvent{"Hel"}});
  apply({ThinkingDeltaEvent{"hmm"}});
  apply({TextDeltaEvent{"lo"}});
  apply({ContextSizeEvent{1234}});

  EXPECT_EQ(receive(sub.receiver, 3), (std::vector<Seen>{
                                          {"turn-start", 1, Json::object()},
                                          {"message-update", 2, update_data("hmm", "Hello")},
                                          {"context-window", 3, Json{{"contextWindow", 1234}}},
                                      }));
  // The log keeps the discrete events only; the last update sits in its own slot.
  EXPECT_EQ(seen_all(turn->state.log), (std::vector<Seen>{{"turn-start", 1, Json::object()},
                                                          {"context-window", 3, Json{{"contextWindow", 1234}}}}));
  ASSERT_TRUE(turn->state.last_message_update);
  EXPECT_EQ(turn->state.last_message_update->sequence, 2u);
  EXPECT_FALSE(turn->state.update_pending);

  // Nothing pending: a flush publishes nothing, and the next event follows directly.
  flush_message_update(*turn);
  EXPECT_EQ(next_after_probe(sub.receiver).name, "probe");
}

TEST_F(ChatStream, SubscriberBeforeTheFirstFlushGetsAnUnnumberedSnapshotFirst) {
  apply({TurnStartEvent{}});
  apply({TextDeltaEvent{"partial"}});

  auto sub = subscribe_chat_stream(*turn);
  EXPECT_EQ(seen_all(sub.replay), (std::vector<Seen>{{"message-update", 0, update_data("", "partial")},
                                                     {"turn-start", 1, Json::object()}}));
  EXPECT_EQ(sub.last_sequence, 1u);
  // Made for this subscriber only: neither stored nor sent, and the text is still pending.
  EXPECT_FALSE(turn->state.last_message_update);
  EXPECT_TRUE(turn->state.update_pending);

  flush_message_update(*turn);
  EXPECT_EQ(receive(sub.receiver, 1),
            (std::vector<Seen>{{"message-update", 2, update_data("", "partial")}}));
}

TEST_F(ChatStream, SubscriberAfterAFlushFindsTheLastUpdateInSequence) {
  apply({TurnStartEvent{}});
  apply({TextDeltaEvent{"a"}});
  flush_message_update(*turn);  // 2
  apply({ContextSizeEvent{9}});  // 3
  apply({TextDeltaEvent{"b"}});
  flush_message_update(*turn);  // 4, replaces 2
  apply({TurnFinishedEvent{TurnEnd::completed, std::nullopt}});  // 5

  auto sub = subscribe_chat_stream(*turn);
  EXPECT_EQ(seen_all(sub.replay), (std::vector<Seen>{
                                      {"turn-start", 1, Json::object()},
                                      {"context-window", 3, Json{{"contextWindow", 9}}},
                                      {"message-update", 4, update_data("", "ab")},
                                      {"turn-finished", 5, Json{{"end", "completed"}}},
                                  }));
  EXPECT_EQ(sub.last_sequence, 5u);
}

TEST_F(ChatStream, AnAppendedReplyReplacesThePendingText) {
  auto sub = subscribe_chat_stream(*turn);
  apply({TextDeltaEvent{"Hello"}});
  apply({MessageAppendedEvent{stored(testing::assistant("a1", {testing::text_block("Hello")}, "stop"))}});

  auto got = receive(sub.receiver, 1).at(0);
  EXPECT_EQ(got.name, "message");  // no message-update for the text the message carries
  EXPECT_EQ(got.sequence, 1u);
  EXPECT_EQ(got.data["message"]["id"], "a1");
  EXPECT_EQ(got.data["message"]["content"][0]["text"], "Hello");

  apply({TextDeltaEvent{"Next"}});
  flush_message_update(*turn);
  EXPECT_EQ(receive(sub.receiver, 1), (std::vector<Seen>{{"message-update", 2, update_data("", "Next")}}));
}

TEST_F(ChatStream, OtherAppendedMessagesLeaveThePendingTextAlone) {
  auto sub = subscribe_chat_stream(*turn);
  apply({ThinkingDeltaEvent{"think"}});
  apply({MessageAppendedEvent{stored(testing::tool_result("r1", "c1", "quiz"))}});

  auto got = receive(sub.receiver, 2);
  EXPECT_EQ(got.at(0), (Seen{"message-update", 1, update_data("think", "")}));
  EXPECT_EQ(got.at(1).name, "message");
  EXPECT_EQ(got.at(1).data["message"]["role"], "toolResult");
  EXPECT_EQ(turn->state.thinking_text, "think");
  ASSERT_TRUE(turn->state.last_message_update);
}

TEST_F(ChatStream, StreamingMessageShapes) {
  EXPECT_EQ(streaming_message_json("t", "r").dump(),
            R"({"role":"assistant","streaming":true,"content":[{"type":"thinking","text":"t"},{"type":"text","text":"r"}]})");
  EXPECT_EQ(streaming_message_json("t", "").dump(),
            R"({"role":"assistant","streaming":true,"content":[{"type":"thinking","text":"t"}]})");
  EXPECT_EQ(streaming_message_json("", "").dump(), R"({"role":"assistant","streaming":true,"content":[]})");

  // The flag set with both texts empty still publishes an update, with no blocks.
  auto sub = subscribe_chat_stream(*turn);
  apply({TextDeltaEvent{""}});
  flush_message_update(*turn);
  EXPECT_EQ(receive(sub.receiver, 1).at(0).data, update_data("", ""));
}

TEST_F(ChatStream, EventDataShapes) {
  auto sub = subscribe_chat_stream(*turn);
  apply({TurnFinishedEvent{TurnEnd::question, std::nullopt}});
  apply({TurnFinishedEvent{TurnEnd::failed, TurnFinishReason::rate_limited}});
  publish_chat_error(*turn, "the model is busy");
  publish_reconnect_required(*turn, "chatgpt");
  publish_chat_event(*turn, "done", Json::object());

  auto got = receive(sub.receiver, 5);
  EXPECT_EQ(got.at(0).data.dump(), R"({"end":"question"})");
  EXPECT_EQ(got.at(1).data.dump(), R"({"end":"failed","reason":"rate_limited"})");
  EXPECT_EQ(got.at(2), (Seen{"error", 3, Json{{"errorText", "the model is busy"}}}));
  EXPECT_EQ(got.at(3), (Seen{"reconnect-required", 4, Json{{"provider", "chatgpt"}}}));
  EXPECT_EQ(got.at(4), (Seen{"done", 5, Json::object()}));
}

TEST_F(ChatStream, PublishedQuestionsLackTheModelAnswer) {
  const Json question = testing::assistant(
      "a1", {testing::tool_call("q1", "open_response", {{"prompt", "Why?"}, {"modelAnswer", "Because."}})});
  auto sub = subscribe_chat_stream(*turn);
  const StoredMessage kept = stored(question);
  apply({MessageAppendedEvent{kept}});

  auto got = receive(sub.receiver, 1).at(0);
  EXPECT_EQ(got.data["message"]["content"][0]["arguments"], (Json{{"prompt", "Why?"}}));
  // The turn's own message is untouched.
  EXPECT_EQ(store::session::stored_message_to_json_value(kept)["content"][0]["arguments"]["modelAnswer"],
            "Because.");
}

TEST_F(ChatStream, LateSubscriberOfAnUnwatchedTurnGetsEveryLoggedEvent) {
  apply({TurnStartEvent{}});
  apply({TextDeltaEvent{"x"}});
  apply({MessageAppendedEvent{stored(testing::assistant("a1", {testing::text_block("x")}, "stop"))}});
  apply({TurnFinishedEvent{TurnEnd::completed, std::nullopt}});
  publish_chat_event(*turn, "done", Json::object());

  auto sub = subscribe_chat_stream(*turn);
  std::vector<std::string> names;
  for (const auto& e : sub.replay) names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"turn-start", "message", "turn-finished", "done"}));
  EXPECT_EQ(sub.last_sequence, 4u);
}

TEST_F(ChatStream, PumpAppliesInOrderAndLetsGoWhenTheSendersAreGone) {
  auto sub = subscribe_chat_stream(*turn);
  auto [tx, rx] = base::unbounded_channel<TurnEvent>();
  auto pump = base::spawn_task(rt.executor(), run_turn_event_pump(std::move(rx), turn), "pump");
  (void)tx.send({TurnStartEvent{}});
  (void)tx.send({TextDeltaEvent{"a"}});
  (void)tx.send({ContextSizeEvent{5}});
  { auto gone = std::move(tx); }

  EXPECT_EQ(pump.join_blocking_for(10s), std::optional<bool>(true));
  EXPECT_EQ(turn.use_count(), 1);  // the pump released its handle
  std::vector<std::string> names;
  for (const auto& s : receive(sub.receiver, 3)) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"turn-start", "message-update", "context-window"}));
}

TEST_F(ChatStream, FlusherPublishesTheFirstTextAtOnceThenAtMostOncePerPeriod) {
  base::ManualClock clock;
  base::CancelSignal stop;
  auto sub = subscribe_chat_stream(*turn);
  auto flusher = base::spawn_task(rt.executor(), run_message_update_flusher(stop, turn, clock), "flusher");

  // No clock advance: the first text of a reply does not wait for a period.
  apply({TextDeltaEvent{"one"}});
  EXPECT_EQ(receive_within(sub.receiver, 10s), (Seen{"message-update", 1, update_data("", "one")}));

  // A burst within the period is coalesced into one update at its end.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  apply({TextDeltaEvent{" two"}});
  apply({TextDeltaEvent{" three"}});
  EXPECT_TRUE(turn->state.update_pending);
  clock.advance(100ms);
  EXPECT_EQ(receive(sub.receiver, 1), (std::vector<Seen>{{"message-update", 2, update_data("", "one two three")}}));

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  apply({TextDeltaEvent{" four"}});
  stop.cancel();
  EXPECT_EQ(flusher.join_blocking_for(10s), std::optional<bool>(true));
  EXPECT_TRUE(turn->state.update_pending);  // not flushed at the stop

  publish_chat_event(*turn, "done", Json::object());  // carries the text out first
  EXPECT_EQ(receive(sub.receiver, 2), (std::vector<Seen>{{"message-update", 3, update_data("", "one two three four")},
                                                        {"done", 4, Json::object()}}));
}

TEST_F(ChatStream, FlusherWokenForTextAnotherEventCarriedOutWaitsForTheNext) {
  base::ManualClock clock;
  base::CancelSignal stop;
  auto sub = subscribe_chat_stream(*turn);
  // The text is pending and a wake-up queued before the flusher runs; the next event takes
  // the text out first.
  apply({TextDeltaEvent{"a"}});
  apply({ContextSizeEvent{7}});
  auto flusher = base::spawn_task(rt.executor(), run_message_update_flusher(stop, turn, clock), "flusher");
  EXPECT_EQ(receive(sub.receiver, 2).at(1).name, "context-window");

  // The stale wake-up costs no period: the next text still goes out at once.
  apply({TextDeltaEvent{"b"}});
  EXPECT_EQ(receive_within(sub.receiver, 10s), (Seen{"message-update", 3, update_data("", "ab")}));
  stop.cancel();
  EXPECT_EQ(flusher.join_blocking_for(10s), std::optional<bool>(true));
}

TEST_F(ChatStream, ReplacedUpdatesAreFreedWhileAStreamHasYetToReadThem) {
  auto sub = subscribe_chat_stream(*turn);  // reads nothing until the end
  std::vector<std::weak_ptr<const ChatStreamEvent>> updates;
  for (int i = 0; i < 20; ++i) {
    apply({TextDeltaEvent{std::string(10000, 'x')}});
    flush_message_update(*turn);
    updates.emplace_back(turn->state.last_message_update);
  }
  // Only the latest update is alive: the channel does not keep the long texts it replaced.
  for (std::size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_TRUE(updates[i].expired()) << i;
  EXPECT_FALSE(updates.back().expired());
  // The stream finds the replaced ones gone and the latest whole.
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(rt.block_on(sub.receiver.receive())->get());
  const auto last = rt.block_on(sub.receiver.receive())->get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sequence, 20u);
}

TEST_F(ChatStream, EachEventCarriesItsWireTextAndTheRunningTotalOfLoggedBytes) {
  publish_chat_event(*turn, "turn-start", Json::object());
  apply({TextDeltaEvent{"hi\n"}});
  apply({TurnFinishedEvent{TurnEnd::completed, std::nullopt}});

  const std::string start = "event: turn-start\ndata: {}\n\n";
  const std::string finished = "event: turn-finished\ndata: {\"end\":\"completed\"}\n\n";
  ASSERT_EQ(turn->state.log.size(), 2u);
  EXPECT_EQ(turn->state.log[0]->wire, start);
  EXPECT_EQ(turn->state.log[1]->wire, finished);
  EXPECT_EQ(turn->state.last_message_update->wire,
            "event: message-update\ndata: " + update_data("", "hi\n").dump() + "\n\n");
  // Updates are coalesced, so only logged events count towards a stream's backlog.
  EXPECT_EQ(turn->state.log[0]->logged_bytes, start.size());
  EXPECT_EQ(turn->state.log[1]->logged_bytes, start.size() + finished.size());
  EXPECT_EQ(turn->state.last_message_update->logged_bytes, 0u);
  EXPECT_EQ(turn->logged_bytes->load(), start.size() + finished.size());
}

}  // namespace
}  // namespace corvanel::app::turns
