#include "api/routes/security.h"

#include "api/route.h"
#include "app/settings/status_reports.h"

namespace corvanel::api {

net::Handler security_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    co_return net::Response::json(200, app::security_report(state->services));
  });
}

net::Handler search_status_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState>) -> boost::asio::awaitable<RouteResult> {
    co_return net::Response::json(200, app::web_search_status());
  });
}

}  // namespace corvanel::api
