#include "api/routes/integrations.h"

#include "app/kb/settings.h"

#include <utility>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

}  // namespace

net::Handler get_kb_integration_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto reading = app::read_kb_integration(state->services.kb);
    std::string view = co_await std::move(reading);
    co_return net::Response::bytes(200, std::move(view), "application/json");
  });
}

net::Handler put_kb_integration_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto switching = app::switch_kb_integration(state->services.kb, std::move(*body));
    auto view = co_await std::move(switching);
    if (!view) co_return std::unexpected(to_api_error(view.error()));
    co_return net::Response::json(200, *view);
  });
}

net::Handler rotate_kb_token_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto rotating = app::rotate_kb_integration_token(state->services.kb);
    auto view = co_await std::move(rotating);
    if (!view) co_return std::unexpected(to_api_error(view.error()));
    co_return net::Response::json(200, *view);
  });
}

}  // namespace corvanel::api
