#pragma once
// GET /api/events: the application-wide change events as server-sent events. Each stream
// subscribes its own receiver of the event bus when the request arrives and writes every
// app::AppEvent as one event (its name, then its compact JSON payload). A stream that fell more
// than the bus's 512 events behind skips the lost ones without notice and goes on with the
// oldest still held: an event is only a cue to reload, and the next one brings the client
// up to date. A comment keeps the connection alive after 25 seconds of silence. The stream
// ends when the client goes, the server stops or the bus closes.
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <chrono>
#include <memory>

namespace corvanel::api {

inline constexpr std::chrono::milliseconds kEventKeepAlive = std::chrono::seconds(25);

net::Handler app_events_handler(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive);

// The route table's factory: the handler with the standard keep-alive.
net::Handler app_events_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
