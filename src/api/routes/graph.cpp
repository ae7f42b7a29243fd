#include "api/routes/graph.h"

#include "api/route.h"
#include "app/graph_view.h"
#include "base/async/runtime.h"
#include "net/http.h"

#include <utility>

namespace corvanel::api {

net::Handler get_graph_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto build = [state] { return app::graph_view_answer(*state); };
    auto answer = co_await base::run_blocking(std::move(build));
    if (!answer) co_return std::unexpected(to_api_error(answer.error()));
    co_return net::Response::bytes(200, std::move(*answer), "application/json");
  });
}

net::Handler get_graph_render_settings_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto read = [state] { return app::graph_render_settings(*state); };
    auto settings = co_await base::run_blocking(std::move(read));
    co_return net::Response::json(200, settings);
  });
}

net::Handler put_graph_render_settings_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto save = [state, value = std::move(*body)] { return app::save_graph_render_settings(*state, value); };
    auto saved = co_await base::run_blocking(std::move(save));
    if (!saved) co_return std::unexpected(to_api_error(saved.error()));
    co_return net::Response::json(200, *saved);
  });
}

net::Handler put_graph_positions_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto save = [state, value = std::move(*body)] { return app::save_graph_positions(*state, value); };
    auto saved = co_await base::run_blocking(std::move(save));
    if (!saved) co_return std::unexpected(to_api_error(saved.error()));
    co_return net::Response::json(200, *saved);
  });
}

}  // namespace corvanel::api
