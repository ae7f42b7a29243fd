#pragma once
// The one shape of a route handler. A route's body answers its success response or an
// ApiError; `api_route` adapts it, once, to the HTTP layer's handler: an ApiError becomes its
// JSON reply (`to_response`), and an exception escaping the body (a crashed blocking task
// rethrown into it) becomes the JSON 500 below instead of the HTTP layer's plain-text one.
// Every store call in a body goes through base::run_blocking.
//
//   net::Handler list_things_route(const std::shared_ptr<AppState>& state) {
//     return api_route([state](net::Request&) -> boost::asio::awaitable<RouteResult> {
//       auto list_it = [state] { return state->things.list(); };
//       auto listed = co_await base::run_blocking(std::move(list_it));
//       if (!listed) co_return std::unexpected(store_failure_error("the things could not be listed", listed.error()));
//       co_return net::Response::json(200, Json{{"things", *listed}});
//     });
//   }
#include "api/error.h"
#include "net/http.h"

#include <expected>
#include <functional>
#include <memory>

namespace corvanel::api {

struct AppState;

using RouteResult = std::expected<net::Response, ApiError>;
using RouteBody = std::function<boost::asio::awaitable<RouteResult>(net::Request&)>;

// The error as a response: its status, Content-Type application/json, its compact body.
net::Response to_response(const ApiError& error);

// 500 {"error": "internal server error", "code": "internal_error"}: what a body that threw
// answers; the exception's text goes to the log only.
ApiError internal_error();

net::Handler api_route(RouteBody body);

// The request body as one JSON value. A Content-Type other than application/json or
// application/<x>+json answers 415, a body that is not exactly one JSON value 400, both as
// plain text.
boost::asio::awaitable<std::expected<Json, net::Response>> read_json_body(net::Request& request);

// The state a handler holds weakly (so that routes never keep the core alive), or 503 "the
// core is shutting down" once it has gone.
std::expected<std::shared_ptr<AppState>, ApiError> lock_state(const std::weak_ptr<AppState>& weak);

// A route that takes a JSON body and the state: reads the body (415/400 as read_json_body),
// then locks the weakly held state (503 as lock_state), then runs `body`.
using StateJsonBody =
    std::function<boost::asio::awaitable<RouteResult>(net::Request&, std::shared_ptr<AppState>, Json)>;
net::Handler state_json_route(const std::shared_ptr<AppState>& state, StateJsonBody body);

}  // namespace corvanel::api
