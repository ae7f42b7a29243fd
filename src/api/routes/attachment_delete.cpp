#include "api/routes/attachment_delete.h"

#include "app/event_bus.h"
#include "app/attachments/changes.h"
#include "base/async/runtime.h"

#include <utility>

namespace corvanel::api {

net::Handler delete_attachment_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    std::string chat_id(request.param("id"));
    auto remove = [state, chat_id, attachment_id = std::string(request.param("aid"))]() -> std::expected<void, ApiError> {
      if (auto found = load_session_or_404(*state->services.chats, chat_id); !found) return std::unexpected(std::move(found.error()));
      auto removed = app::delete_attachment_blocking(*state->services.chats, *state->services.attachments, chat_id, attachment_id);
      if (!removed) return std::unexpected(to_api_error(removed.error()));
      return {};
    };
    auto removed = co_await base::run_blocking(std::move(remove));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    app::publish_event(state->services.events, app::app_event::RecordChanged{chat_id});
    co_return net::Response(204);
  });
}

}  // namespace corvanel::api
