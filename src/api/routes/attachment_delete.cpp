#include "api/routes/attachment_delete.h"

#include "app/event_bus.h"
#include "app/attachments/changes.h"
#include "base/async/runtime.h"

#include <exception>
#include <utility>

namespace corvanel::api {

net::Handler delete_attachment_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    std::string chat_id(request.param("id"));
    std::string attachment_id(request.param("aid"));
    auto check = [state, chat_id]() -> std::expected<void, ApiError> {
      if (auto found = load_session_or_404(*state->services.chats, chat_id); !found) return std::unexpected(std::move(found.error()));
      return {};
    };
    auto found = co_await base::run_blocking(std::move(check));
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The step waits for the chat's attach lock as a task, not on a pool thread. A removal job
    // that ends by an exception is answered in words of its own.
    std::expected<void, app::Refusal> removed;
    std::exception_ptr crash;
    try {
      auto removal = app::delete_attachment(state->services.chats, state->services.attachments, chat_id, attachment_id);
      removed = co_await std::move(removal);
    } catch (...) {
      crash = std::current_exception();
    }
    if (crash) {
      if (base::is_abort(crash)) std::rethrow_exception(crash);
      co_return std::unexpected(
          api_error_plain(ApiStatus::internal_error, "remove failed: " + base::describe_exception(crash)));
    }
    if (!removed) co_return std::unexpected(to_api_error(removed.error()));
    app::publish_event(state->services.events, app::app_event::RecordChanged{chat_id});
    co_return net::Response(204);
  });
}

}  // namespace corvanel::api
