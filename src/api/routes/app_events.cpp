#include "api/routes/app_events.h"

#include "api/event_bus.h"

namespace corvanel::api {

namespace {

net::SseProducer forward_events(std::shared_ptr<EventBus::Receiver> receiver) {
  return [receiver = std::move(receiver)](net::SseWriter& writer) -> boost::asio::awaitable<void> {
    for (;;) {
      Received got = co_await receiver->next();
      if (auto* event = std::get_if<AppEvent>(&got)) {
        co_await writer.send(event_name(*event), event_data(*event));
      } else if (auto* lagged = std::get_if<Lagged>(&got)) {
        co_await writer.send(kResyncEventName, resync_data(lagged->missed));
      } else {
        co_return;
      }
    }
  };
}

}  // namespace

net::Handler app_events_handler(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive) {
  return [state = std::move(state), keep_alive](net::Request&) -> boost::asio::awaitable<net::Response> {
    // Subscribed now, so that every event published after the request arrived reaches it.
    auto receiver = std::make_shared<EventBus::Receiver>(state->events.subscribe());
    co_return net::Response::event_stream(forward_events(std::move(receiver)), keep_alive);
  };
}

net::Handler app_events_route(const std::shared_ptr<AppState>& state) {
  return app_events_handler(state, kEventKeepAlive);
}

}  // namespace corvanel::api
