/*
 * Answers with the status that app::claude_code_status produces, sent as JSON unchanged, or turns
 * its error into an API error; the request itself is not looked at.
 */
#include "api/routes/claude_code.h"

#include "app/settings/claude_code.h"

#include <utility>

namespace corvanel::api {

net::Handler claude_code_status_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto checking = app::claude_code_status(state->services.claude);
    auto status = co_await std::move(checking);
    if (!status) co_return std::unexpected(to_api_error(status.error()));
    co_return net::Response::json(200, *status);
  });
}

}  // namespace corvanel::api
