#include "api/routes/chat_stream.h"

#include "app/events.h"
#include "api/route.h"
#include "api/routes/app_events.h"
#include "base/async/runtime.h"

namespace corvanel::api {

namespace {

using app::turns::ChatStreamEventPtr;

// Writes the queued events until every sender is gone and the queue is drained.
net::SseProducer write_queued(std::shared_ptr<base::Receiver<ChatStreamItem>> queue) {
  return [queue = std::move(queue)](net::SseWriter& writer) -> boost::asio::awaitable<void> {
    while (auto item = co_await queue->receive()) {
      const std::string data = app::event_stream_data(item->second);
      co_await writer.send(item->first, data);
    }
  };
}

// False once the client has gone (the response dropped its queue).
bool queue_event(const base::UnboundedSender<ChatStreamItem>& body, const ChatStreamEventPtr& event) {
  return body.send(ChatStreamItem{event->name, event->data}).has_value();
}

}  // namespace

boost::asio::awaitable<void> forward_chat_stream(app::turns::ChatStreamSubscription subscription,
                                                 base::UnboundedSender<ChatStreamItem> body) {
  bool done = false;
  for (const auto& event : subscription.replay) {
    if (!queue_event(body, event)) co_return;
    done = done || event->name == "done";
  }
  if (done) co_return;
  for (;;) {
    auto got = co_await subscription.receiver.receive();
    if (!got) {
      // A lagging stream skips what it lost; the next message-update carries the whole text.
      if (got.error().kind == base::BroadcastError::Kind::lagged) continue;
      co_return;  // the turn's record is gone
    }
    const ChatStreamEventPtr& event = *got;
    if (event->sequence <= subscription.last_sequence) continue;  // already in the replay
    if (!queue_event(body, event) || event->name == "done") co_return;
  }
}

net::Handler chat_stream_handler(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive) {
  return api_route(state, [keep_alive](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    std::string chat_id(request.param("id"));
    auto load = [chats = state->chats, chat_id] { return load_session_or_404(*chats, chat_id); };
    auto loaded = co_await base::run_blocking(std::move(load));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));

    auto [body, queue] = base::unbounded_channel<ChatStreamItem>();
    if (auto turn = state->live_turns.find_live_turn(chat_id)) {
      auto subscription = app::turns::subscribe_chat_stream(**turn);
      auto executor = co_await boost::asio::this_coro::executor;
      base::spawn(base::unstranded(executor), forward_chat_stream(std::move(subscription), std::move(body)),
                  "chat stream forwarder");
    } else {
      if (auto failure = state->live_turns.last_turn_failure(chat_id)) {
        Json data = Json::object();
        data["errorText"] = std::move(*failure);
        (void)body.send(ChatStreamItem{"error", std::move(data)});
      }
      (void)body.send(ChatStreamItem{"turn-settled", Json::object()});
      (void)body.send(ChatStreamItem{"done", Json::object()});
    }
    auto shared_queue = std::make_shared<base::Receiver<ChatStreamItem>>(std::move(queue));
    co_return net::Response::event_stream(write_queued(std::move(shared_queue)), keep_alive);
  });
}

net::Handler chat_stream_route(const std::shared_ptr<AppState>& state) {
  return chat_stream_handler(state, kEventKeepAlive);
}

}  // namespace corvanel::api
