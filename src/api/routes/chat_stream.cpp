#include "api/routes/chat_stream.h"

#include "api/route.h"
#include "api/routes/app_events.h"
#include "base/async/runtime.h"
#include "base/log.h"

namespace corvanel::api {

namespace {

using app::turns::ChatStreamEventPtr;

// The event's wire text, sharing the event's ownership: no copy per stream.
std::shared_ptr<const std::string> shared_wire(const ChatStreamEventPtr& event) {
  return {event, &event->wire};
}

// The stream of a session with no running turn: how its last turn ended.
net::SseProducer settled_turn_events(std::optional<std::string> failure) {
  return [failure = std::move(failure)](net::SseWriter& writer) -> boost::asio::awaitable<void> {
    if (failure) {
      Json data = Json::object();
      data["errorText"] = *failure;
      const std::string text = app::event_stream_data(data);  // a local: no temporary spans the write
      co_await writer.send("error", text);
    }
    co_await writer.send("turn-settled", "{}");
    co_await writer.send("done", "{}");
  };
}

}  // namespace

boost::asio::awaitable<void> forward_chat_stream(app::turns::ChatStreamSubscription subscription,
                                                 net::SseWriter& writer) {
  {
    // Released once queued: a stale message-update is not kept for the stream's life.
    const auto replay = std::move(subscription.replay);
    bool done = false;
    for (const auto& event : replay) {
      auto wire = shared_wire(event);  // a local: no temporary spans the write
      co_await writer.send_wire(std::move(wire));
      done = done || event->name == "done";
    }
    if (done) co_return;
  }
  for (;;) {
    // Take the next event only once the client has the last: a slow client holds nothing.
    co_await writer.drained();
    auto got = co_await subscription.receiver.receive();
    if (!got) {
      if (got.error().kind == base::BroadcastError::Kind::lagged) {
        log::info(kStreamRouteLog, "chat stream ended: the client fell behind missed={}", got.error().missed);
      }
      co_return;  // lost events, or the turn's record is gone
    }
    const ChatStreamEventPtr event = got->get();
    if (!event) continue;                                         // an update a newer one replaced
    if (event->sequence <= subscription.last_sequence) continue;  // already in the replay
    // The logged events published after this one, which the client has yet to take.
    const std::uint64_t backlog = got->logged ? subscription.logged_bytes->load() - event->logged_bytes : 0;
    if (backlog > kChatStreamBacklogCap) {
      log::info(kStreamRouteLog, "chat stream ended: the client fell behind bytes={}", backlog);
      co_return;
    }
    auto wire = shared_wire(event);
    co_await writer.send_wire(std::move(wire));
    if (event->name == "done") co_return;
  }
}

net::Handler chat_stream_handler(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive) {
  return api_route(state, [keep_alive](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    std::string chat_id(request.param("id"));
    // The chat of a running turn was read whole when its message was admitted, and the turn
    // holds it: its file is only looked for. Otherwise it is read, to answer as the chat is.
    const bool running = state->services.live_turns.is_turn_running(chat_id);
    auto load = [chats = state->services.chats, chat_id, running]() -> std::expected<void, ApiError> {
      if (running) {
        if (auto present = chats->session_file_present(chat_id); present && *present) return {};
      }
      auto loaded = load_session_or_404(*chats, chat_id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      return {};
    };
    auto loaded = co_await base::run_blocking(std::move(load));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));

    if (auto turn = state->services.live_turns.find_live_turn(chat_id)) {
      // Subscribed now, so that nothing published after the request is missed.
      auto subscription = std::make_shared<app::turns::ChatStreamSubscription>(app::turns::subscribe_chat_stream(**turn));
      auto producer = [subscription](net::SseWriter& writer) -> boost::asio::awaitable<void> {
        co_await forward_chat_stream(std::move(*subscription), writer);
      };
      co_return net::Response::event_stream(std::move(producer), keep_alive);
    }
    co_return net::Response::event_stream(settled_turn_events(state->services.live_turns.last_turn_failure(chat_id)), keep_alive);
  });
}

net::Handler chat_stream_route(const std::shared_ptr<AppState>& state) {
  return chat_stream_handler(state, kEventKeepAlive);
}

}  // namespace corvanel::api
