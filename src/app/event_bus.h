#pragma once
// The event bus: a broadcast channel of AppEvent values with 512 slots, held by Services.
// Publishing never waits and never fails: every current receiver gets the event, and with
// no receiver it is dropped. A receiver sees only events published after it subscribed; one
// that falls more than 512 events behind loses the oldest and is told how many it lost.
//
//   publish_event(state.events, app_event::ChatsChanged{});
//   auto rx = state.events.subscribe();
//   auto got = co_await rx.receive();   // an AppEvent, or why not (lagged, closed)
#include "app/events.h"
#include "base/async/broadcast.h"

#include <cstddef>

namespace corvanel::app {

inline constexpr std::size_t kEventBusCapacity = 512;

using EventBus = base::Broadcast<AppEvent>;
using EventReceiver = base::BroadcastReceiver<AppEvent>;

// Sends to every current receiver and answers how many there were. (Out of line: the files that
// include this header then need not each instantiate the ring's send.)
std::size_t publish_event(const EventBus& bus, AppEvent event);

}  // namespace corvanel::app
