#include "api/routes/app_events.h"

#include "app/event_bus.h"
#include "base/log.h"

namespace corvanel::api {

namespace {

net::SseProducer forward_events(std::shared_ptr<app::EventReceiver> receiver) {
  return [receiver = std::move(receiver)](net::SseWriter& writer) -> boost::asio::awaitable<void> {
    for (;;) {
      auto got = co_await receiver->receive();
      if (got) {
        const std::string data = app::event_data(*got);  // a local: no temporary spans the write
        co_await writer.send(app::event_name(*got), data);
      } else {
        if (got.error().kind == base::BroadcastError::Kind::lagged) {
          log::info(kStreamRouteLog, "event stream ended: the client fell behind missed={}", got.error().missed);
        }
        co_return;  // lost events (the client reconnects and reloads), or the bus closed
      }
    }
  };
}

}  // namespace

net::Handler app_events_handler(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive) {
  return api_route(state, [keep_alive](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    // Subscribed now, so that every event published after the request arrived reaches it.
    auto receiver = std::make_shared<app::EventReceiver>(state->services.events.subscribe());
    co_return net::Response::event_stream(forward_events(std::move(receiver)), keep_alive);
  });
}

net::Handler app_events_route(const std::shared_ptr<AppState>& state) {
  return app_events_handler(state, kEventKeepAlive);
}

}  // namespace corvanel::api
