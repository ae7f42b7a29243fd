#pragma once
// GET /api/chats/{id}/stream: one session's running turn as server-sent events. While a turn
// runs, the stream replays what the turn published so far (its latest message-update
// included) and then forwards its live events, ending after "done". With no running turn it
// tells how the last one ended: "error" with the failure text when it failed, then
// "turn-settled" and "done". A chat without a stored session answers the 404 JSON error, not
// a stream.
//
// A stream holds no copy of its own: it sends each event's shared wire text and takes the
// next event from the turn's live channel only once the client has taken the last, so a
// message-update that went stale meanwhile is skipped (the newer one carries the whole text).
// A client that cannot keep up is cut off rather than fed a stream with holes: when it fell
// more than the channel's 1024 events behind, or more than kChatStreamBacklogCap bytes of
// logged events, its stream ends and the client reconnects and replays.
#include "api/state.h"
#include "app/turns/chat_stream.h"
#include "net/http.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace corvanel::api {

inline constexpr std::uint64_t kChatStreamBacklogCap = 4u << 20;

// Sends the replay, then the live events numbered above it, until "done", the turn's channel
// closes, or the client falls too far behind.
boost::asio::awaitable<void> forward_chat_stream(app::turns::ChatStreamSubscription subscription,
                                                 net::SseWriter& writer);

net::Handler chat_stream_handler(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive);

// The route table's factory: the handler with the standard keep-alive.
net::Handler chat_stream_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
