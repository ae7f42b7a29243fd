#include "api/routes/review.h"

#include "api/route.h"
#include "app/review/exams.h"
#include "app/review/overview.h"
#include "app/review/session_start.h"
#include "base/async/runtime.h"
#include "base/json_read.h"
#include "platform/clock.h"

#include <algorithm>
#include <utility>

namespace corvanel::api {

net::Handler get_review_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto overview = [state] { return app::review_overview(state->services, platform::unix_millis_now_signed()); };
    auto panel = co_await base::run_blocking(std::move(overview));
    if (!panel) co_return std::unexpected(to_api_error(panel.error()));
    co_return net::Response::json(200, *panel);
  });
}

net::Handler start_review_session_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_optional_json_body(request);
    if (!body) co_return std::move(body.error());
    auto start = app::start_review_session(services_handle(state), std::move(*body));
    auto started = co_await std::move(start);  // named: see g++ 12's co_await temporaries
    if (!started) co_return std::unexpected(to_api_error(started.error()));
    Json answer = Json::object();
    answer["chatId"] = started->chat_id;
    answer["items"] = started->node_ids;
    co_return net::Response::json(200, answer);
  });
}

net::Handler create_exam_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto create = [state, json = std::move(*body)] { return app::create_exam_goal(state->services, json, platform::unix_millis_now_signed()); };
    auto created = co_await base::run_blocking(std::move(create));
    if (!created) co_return std::unexpected(to_api_error(created.error()));
    co_return net::Response::json(200, *created);
  });
}

net::Handler delete_exam_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto remove = [state, id = std::string(request.param("id"))] { return app::delete_exam_goal(state->services, id); };
    auto removed = co_await base::run_blocking(std::move(remove));
    if (!removed) co_return std::unexpected(to_api_error(removed.error()));
    co_return net::Response(204);
  });
}

}  // namespace corvanel::api
