#include "app/turns/chat_stream.h"

#include "app/events.h"
#include "base/sse_wire.h"
#include "store/learning/open_response.h"
#include "store/session/record_json.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

namespace corvanel::app::turns {

namespace {

using agents::turn::TurnEvent;

constexpr std::string_view kMessageUpdate = "message-update";
constexpr auto kFlushPeriod = std::chrono::milliseconds(100);

std::string chat_event_wire(std::string_view name, const Json& data) {
  return base::format_sse_event(name, event_stream_data(data));
}

// Runs under the state lock.
ChatStreamEventPtr message_update_from(const LiveTurnState& state, std::uint64_t sequence) {
  Json data = Json::object();
  data["message"] = streaming_message_json(state.thinking_text, state.reply_text);
  return make_chat_stream_event(kMessageUpdate, std::move(data), sequence);
}

// Every sequence number is taken under the state lock, so that a subscriber's replay holds
// every logged event numbered at or below its last number.
std::uint64_t next_sequence(LiveTurn& turn) { return turn.sequence.fetch_add(1) + 1; }

// The pending text becomes the numbered last message-update and goes out on the channel;
// false when no text was pending.
bool publish_pending_update(LiveTurn& turn) {
  ChatStreamEventPtr update;
  ChatStreamEventPtr replaced;  // released after the lock
  {
    std::lock_guard lock(turn.state_mutex);
    if (!turn.state.update_pending) return false;
    turn.state.update_pending = false;
    update = message_update_from(turn.state, next_sequence(turn));
    replaced = std::exchange(turn.state.last_message_update, update);
  }
  // Weakly: the last-update slot keeps it, until a newer one replaces it.
  turn.channel.send(LiveChannelItem{.logged = nullptr, .update = update});
  return true;
}

void append_delta(LiveTurn& turn, std::string LiveTurnState::*text, std::string_view delta) {
  bool was_pending;
  {
    std::lock_guard lock(turn.state_mutex);
    (turn.state.*text).append(delta);
    was_pending = std::exchange(turn.state.update_pending, true);
  }
  if (!was_pending) (void)turn.text_pending.first.try_send({});  // full: a wake-up is queued
}

void publish_appended_message(LiveTurn& turn, store::session::StoredMessage message) {
  if (std::holds_alternative<store::session::AssistantMessage>(message)) {
    // The complete reply replaces the streamed text: the next update starts from nothing.
    ChatStreamEventPtr dropped;
    std::lock_guard lock(turn.state_mutex);
    turn.state.thinking_text.clear();
    turn.state.reply_text.clear();
    turn.state.update_pending = false;
    dropped = std::move(turn.state.last_message_update);
  }
  // The learner must not see an open-response question's model answer before the grade; the
  // turn's own copy of the message keeps it.
  store::learning::strip_model_answer(message);
  Json data = Json::object();
  data["message"] = store::session::stored_message_to_json_value(message);
  publish_chat_event(turn, "message", std::move(data));
}

}  // namespace

ChatStreamEventPtr make_chat_stream_event(std::string_view name, Json data, std::uint64_t sequence,
                                          std::uint64_t logged_bytes) {
  std::string wire = chat_event_wire(name, data);
  return std::make_shared<const ChatStreamEvent>(
      ChatStreamEvent{std::string(name), std::move(data), sequence, std::move(wire), logged_bytes});
}

void publish_chat_event(LiveTurn& turn, std::string_view name, Json data) {
  publish_pending_update(turn);
  // Written before the lock: a "message" may carry a long reply. Numbered under it.
  auto event = std::make_shared<ChatStreamEvent>();
  event->name = std::string(name);
  event->wire = chat_event_wire(name, data);
  event->data = std::move(data);
  {
    std::lock_guard lock(turn.state_mutex);
    event->sequence = next_sequence(turn);
    event->logged_bytes = turn.logged_bytes->load() + event->wire.size();
    turn.logged_bytes->store(event->logged_bytes);
    turn.state.log.push_back(event);
  }
  turn.channel.send(LiveChannelItem{.logged = std::move(event), .update = {}});
}

void publish_chat_error(LiveTurn& turn, std::string_view text) {
  Json data = Json::object();
  data["errorText"] = std::string(text);
  publish_chat_event(turn, "error", std::move(data));
}

void publish_reconnect_required(LiveTurn& turn, std::string_view provider) {
  Json data = Json::object();
  data["provider"] = std::string(provider);
  publish_chat_event(turn, "reconnect-required", std::move(data));
}

void flush_message_update(LiveTurn& turn) { publish_pending_update(turn); }

ChatStreamSubscription subscribe_chat_stream(LiveTurn& turn) {
  // First, so that every event published from here on reaches the receiver.
  ChatStreamSubscription subscription{
      .replay = {}, .last_sequence = 0, .receiver = turn.channel.subscribe(), .logged_bytes = turn.logged_bytes};
  {
    std::lock_guard lock(turn.state_mutex);
    subscription.replay = turn.state.log;
    if (turn.state.last_message_update) {
      subscription.replay.push_back(turn.state.last_message_update);
    } else if (turn.state.update_pending) {
      // Text nobody has flushed yet: this subscriber alone sees it now, numbered 0 so that it
      // comes first; the flag stays set, so the next flush reaches every subscriber.
      subscription.replay.push_back(message_update_from(turn.state, 0));
    }
    std::ranges::stable_sort(subscription.replay, {}, [](const ChatStreamEventPtr& e) { return e->sequence; });
    if (!subscription.replay.empty()) subscription.last_sequence = subscription.replay.back()->sequence;
  }
  return subscription;
}

Json streaming_message_json(std::string_view thinking_text, std::string_view reply_text) {
  Json content = Json::array();
  auto add_block = [&content](std::string_view type, std::string_view text) {
    if (text.empty()) return;
    Json block = Json::object();
    block["type"] = std::string(type);
    block["text"] = std::string(text);
    content.push_back(std::move(block));
  };
  add_block("thinking", thinking_text);
  add_block("text", reply_text);
  Json message = Json::object();
  message["role"] = "assistant";
  message["streaming"] = true;
  message["content"] = std::move(content);
  return message;
}

void apply_turn_event(LiveTurn& turn, TurnEvent event) {
  namespace t = agents::turn;
  std::visit(
      [&turn](auto&& payload) {
        using E = std::remove_cvref_t<decltype(payload)>;
        if constexpr (std::is_same_v<E, t::TurnStartEvent>) {
          publish_chat_event(turn, "turn-start", Json::object());
        } else if constexpr (std::is_same_v<E, t::TextDeltaEvent>) {
          append_delta(turn, &LiveTurnState::reply_text, payload.text);
        } else if constexpr (std::is_same_v<E, t::ThinkingDeltaEvent>) {
          append_delta(turn, &LiveTurnState::thinking_text, payload.text);
        } else if constexpr (std::is_same_v<E, t::ContextSizeEvent>) {
          Json data = Json::object();
          data["contextWindow"] = payload.tokens;
          publish_chat_event(turn, "context-window", std::move(data));
        } else if constexpr (std::is_same_v<E, t::MessageAppendedEvent>) {
          publish_appended_message(turn, std::move(payload.message));
        } else {
          static_assert(std::is_same_v<E, t::TurnFinishedEvent>);
          Json data = Json::object();
          data["end"] = std::string(t::turn_end_word(payload.end));
          if (payload.reason) data["reason"] = std::string(t::turn_finish_reason_word(*payload.reason));
          publish_chat_event(turn, "turn-finished", std::move(data));
        }
      },
      std::move(event.value));
}

boost::asio::awaitable<void> run_turn_event_pump(base::Receiver<TurnEvent> events, LiveTurnPtr turn) {
  while (auto event = co_await events.receive()) apply_turn_event(*turn, std::move(*event));
  turn.reset();
}

boost::asio::awaitable<void> run_message_update_flusher(base::CancelSignal stop, LiveTurnPtr turn,
                                                        const base::Clock& clock) {
  // The first text after a quiet period goes out at once (the learner waits for it); what
  // follows within the period is coalesced into the next update. Stopped: end at once;
  // pending text goes out ahead of the turn's next event.
  for (;;) {
    auto wake = turn->text_pending.second.receive(stop);  // a local: no temporary spans the wait
    if (!co_await std::move(wake)) co_return;
    // Nothing pending: another publication carried the text out first.
    if (!publish_pending_update(*turn)) continue;
    auto sleep = clock.sleep_for(kFlushPeriod, stop);  // a local: no temporary spans the wait
    if (!co_await std::move(sleep)) co_return;
  }
}

}  // namespace corvanel::app::turns
