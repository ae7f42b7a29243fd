#pragma once
// GET /api/events: the application-wide change events as server-sent events. Each stream
// subscribes its own receiver of the event bus when the request arrives and writes every
// app::AppEvent as one event (its name, then its compact JSON payload). A stream that fell more
// than the bus's 512 events behind ends after the events it still has: a lost "turn-settled"
// would leave a page showing a turn that runs for good, while a client that reconnects
// reloads what it shows. A comment keeps the connection alive after 25 seconds of silence.
// The stream also ends when the client goes, the server stops or the bus closes.
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace corvanel::api {

// The log target of the event-stream routes.
inline constexpr std::string_view kStreamRouteLog = "corvanel_api::routes::stream";

inline constexpr std::chrono::milliseconds kEventKeepAlive = std::chrono::seconds(25);

net::Handler app_events_handler(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive);

// The route table's factory: the handler with the standard keep-alive.
net::Handler app_events_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
