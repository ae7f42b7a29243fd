#pragma once
// GET /api/chats/{id}/stream: one session's running turn as server-sent events. While a turn
// runs, the stream replays what the turn published so far (its latest message-update
// included) and then forwards its live events, ending after "done". With no running turn it
// tells how the last one ended: "error" with the failure text when it failed, then
// "turn-settled" and "done". A chat without a stored session answers the 404 JSON error, not
// a stream.
//
// A detached forwarder moves the turn's events into the response's unbounded queue, so a
// slow client never holds up the turn's live channel.
#include "api/state.h"
#include "app/turns/chat_stream.h"
#include "base/async/channel.h"
#include "net/http.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace corvanel::api {

// One queued event of a chat stream's response: its name and its data object.
using ChatStreamItem = std::pair<std::string, Json>;

// Queues the replay, then the live events numbered above it, until "done", the turn's
// channel closes or the client has gone.
boost::asio::awaitable<void> forward_chat_stream(app::turns::ChatStreamSubscription subscription,
                                                 base::UnboundedSender<ChatStreamItem> body);

net::Handler chat_stream_handler(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive);

// The route table's factory: the handler with the standard keep-alive.
net::Handler chat_stream_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
