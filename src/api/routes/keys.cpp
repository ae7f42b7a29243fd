#include "api/routes/keys.h"

#include "api/route.h"
#include "app/settings/provider_keys.h"
#include "base/async/runtime.h"

#include <utility>

namespace corvanel::api {

net::Handler list_keys_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto list = [state] { return app::list_provider_keys(state->services); };
    auto keys = co_await base::run_blocking(std::move(list));
    if (!keys) co_return std::unexpected(to_api_error(keys.error()));
    co_return net::Response::json(200, *keys);
  });
}

net::Handler put_key_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto save = [state, name = std::string(request.param("id")), json = std::move(*body)] {
      return app::save_provider_key(state->services, name, json);
    };
    auto saved = co_await base::run_blocking(std::move(save));
    if (!saved) co_return std::unexpected(to_api_error(saved.error()));
    co_return net::Response::json(200, *saved);
  });
}

net::Handler delete_key_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto remove = [state, name = std::string(request.param("id"))] { return app::delete_provider_key(state->services, name); };
    auto removed = co_await base::run_blocking(std::move(remove));
    if (!removed) co_return std::unexpected(to_api_error(removed.error()));
    co_return net::Response::json(200, *removed);
  });
}

}  // namespace corvanel::api
