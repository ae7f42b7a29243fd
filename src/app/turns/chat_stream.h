#pragma once
// A running turn's live channel: publishing numbered events (text deltas coalesced into
// "message-update" snapshots), subscribing with a replay that joins the live events cleanly,
// and the two tasks that feed the channel during a turn (the event pump and the
// message-update flusher).
//
//   publish_chat_event(*turn, "turn-start", Json::object());
//   auto sub = subscribe_chat_stream(*turn);   // replay, last sequence number, receiver
//   publish_chat_event(*turn, "done", Json::object());

#include "agents/turn/turn_events.h"
#include "app/turns/live_turn.h"
#include "base/async/channel.h"
#include "base/async/clock.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

namespace corvanel::app::turns {

struct ChatStreamSubscription {
  std::vector<ChatStreamEventPtr> replay;  // ascending sequence numbers
  std::uint64_t last_sequence = 0;         // the highest of the replay, 0 when empty
  base::BroadcastReceiver<LiveChannelItem> receiver;
  // The turn's running total of logged wire bytes (LiveTurn::logged_bytes).
  std::shared_ptr<const std::atomic<std::uint64_t>> logged_bytes;
};

// Publishes pending text as a "message-update" first, then the event (logged and sent).
void publish_chat_event(LiveTurn& turn, std::string_view name, Json data);
// "error" {"errorText": text}.
void publish_chat_error(LiveTurn& turn, std::string_view text);
// "reconnect-required" {"provider": provider}.
void publish_reconnect_required(LiveTurn& turn, std::string_view provider);
// Publishes the pending text snapshot, if any.
void flush_message_update(LiveTurn& turn);
ChatStreamSubscription subscribe_chat_stream(LiveTurn& turn);
// {"role": "assistant", "streaming": true, "content": [thinking block?, text block?]}.
Json streaming_message_json(std::string_view thinking_text, std::string_view reply_text);
void apply_turn_event(LiveTurn& turn, agents::turn::TurnEvent event);
// Applies the turn's events in order until every sender is gone.
boost::asio::awaitable<void> run_turn_event_pump(base::Receiver<agents::turn::TurnEvent> events,
                                                 LiveTurnPtr turn);
// Publishes pending text as soon as there is some, then waits 100 ms of `clock` before the
// next, so that a burst of deltas makes at most one update per period; until `stop` is
// cancelled (no final flush).
boost::asio::awaitable<void> run_message_update_flusher(base::CancelSignal stop, LiveTurnPtr turn,
                                                        const base::Clock& clock = base::real_clock());

}  // namespace corvanel::app::turns
