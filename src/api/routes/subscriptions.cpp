#include "api/routes/subscriptions.h"

#include "api/query_params.h"
#include "api/remote/auth.h"
#include "api/remote/callback_listener.h"
#include "api/remote/layers.h"
#include "api/route.h"
#include "app/subscriptions/chatgpt.h"
#include "app/subscriptions/status.h"
#include "net/router.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace corvanel::api {

namespace {

// Bytes a header value may not hold: control characters other than tab.
bool subscription_header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// What only the edge has: the loopback listener of a sign-in, the browser hand-over and the
// pending browser actions. The hand-over keeps the state for as long as the sign-in runs.
app::ChatGptEdge chatgpt_edge(const std::shared_ptr<AppState>& state, boost::asio::any_io_executor executor) {
  app::ChatGptEdge edge;
  edge.sign_in.open_loopback = [executor](std::string expected_state)
      -> std::expected<providers::chatgpt::SignInLoopback, std::string> {
    auto server = remote::open_chatgpt_callback_server(executor, std::move(expected_state));
    if (!server) return std::unexpected(std::move(server.error()));
    auto listener = std::make_shared<remote::CallbackListener>(std::move(server->listener));
    return providers::chatgpt::SignInLoopback{std::move(server->redirect_uri), std::move(server->outcome),
                                              std::move(listener)};
  };
  edge.sign_in.show_page = [state](std::string address) { remote::mark_chatgpt_changed(*state, std::move(address)); };
  edge.pending_browser_action = [weak = std::weak_ptr<AppState>(state)]() -> std::optional<std::string> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return find_browser_action(*held, "chatgpt");
  };
  return edge;
}

}  // namespace

net::Handler list_subscriptions_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    co_return net::Response::json(200, app::subscriptions_status_json(state->services, find_browser_action(*state, "chatgpt")));
  });
}

net::Handler change_subscription_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    const bool from_device = !remote::is_local_caller(remote::request_caller(request));
    auto executor = co_await boost::asio::this_coro::executor;
    auto changed = co_await app::change_subscription(services_handle(state), chatgpt_edge(state, executor), from_device,
                                                     std::move(*body));
    if (!changed) co_return std::unexpected(to_api_error(changed.error()));
    co_return net::Response::json(200, *changed);
  });
}

net::Handler finish_browser_action_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto query = read_browser_action_query(request);
    if (!query) co_return query.error().response();
    auto address = take_browser_action(*state, query->id.value_or(""));
    if (!address) co_return std::unexpected(api_error_plain(ApiStatus::gone, "this browser action is expired or already used"));
    if (!subscription_header_value_ok(*address)) {
      co_return std::unexpected(api_error_plain(ApiStatus::internal_error, "invalid HTTP header value"));
    }
    net::Response response(302);
    response.headers.set("Location", std::move(*address));
    co_return response;
  });
}

}  // namespace corvanel::api
