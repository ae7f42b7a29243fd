/*
 * Two handlers that each run one app-layer call through base::run_blocking and turn its outcome
 * into JSON or a mapped API error. They share only the AppState, which each closure holds by
 * shared_ptr while its call runs.
 */
#include "api/routes/activity.h"

#include "api/route.h"
#include "app/activity/actions.h"
#include "app/graph/reports.h"
#include "base/async/runtime.h"

#include <utility>

namespace corvanel::api {

net::Handler list_activity_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto list = [state] { return app::list_activity(state->services); };
    auto activity = co_await base::run_blocking(std::move(list));
    if (!activity) co_return std::unexpected(to_api_error(activity.error()));
    co_return net::Response::json(200, *activity);
  });
}

net::Handler abort_activity_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    // A body that cannot be read ends the request before anything is signalled, with the reader's
    // error unwrapped; a refusal by the app layer goes through to_api_error instead.
    if (!body) co_return std::move(body.error());
    auto abort = [state, body = std::move(*body)] { return app::abort_activity(state->services, body); };
    auto aborted = co_await base::run_blocking(std::move(abort));
    if (!aborted) co_return std::unexpected(to_api_error(aborted.error()));
    co_return net::Response::json(200, Json{{"ok", true}});
  });
}

}  // namespace corvanel::api
