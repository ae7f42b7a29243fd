#pragma once
// The one shape of a route handler. A route's body takes the request and the state and
// answers its success response or an ApiError; `api_route` adapts it, once, to the HTTP
// layer's handler. The handler holds the state weakly (routes never keep the core alive) and
// locks it for each request: once it has gone the answer is 503 "the core is shutting down".
// An ApiError becomes its JSON reply (`to_response`), and an exception escaping the body (a
// crashed blocking task rethrown into it) becomes the JSON 500 below instead of the HTTP
// layer's plain-text one.
//
// A body parses the request (read_json_body, path and query parameters), makes ONE call into
// the application (app/), through base::run_blocking when it touches files, maps a refusal
// with ONE to_api_error, and builds the response:
//
//   net::Handler rename_thing_route(const std::shared_ptr<AppState>& state) {
//     return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state)
//                                 -> boost::asio::awaitable<RouteResult> {
//       auto body = co_await read_json_body(request);
//       if (!body) co_return std::move(body.error());
//       auto rename = [things = state->things, id = std::string(request.param("id")), json = std::move(*body)] {
//         return app::rename_thing(*things, id, json);
//       };
//       auto renamed = co_await base::run_blocking(std::move(rename));
//       if (!renamed) co_return std::unexpected(to_api_error(renamed.error()));
//       co_return net::Response::json(200, *renamed);
//     });
//   }
//
// Blocking work captures the members it needs (shared handles), never a reference into the
// frame: a dropped request may end the frame while the work still runs.
#include "api/error.h"
#include "net/http.h"

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvanel::api {

struct AppState;

using RouteResult = std::expected<net::Response, ApiError>;
// The state is the locked handle of this request.
using RouteBody = std::function<boost::asio::awaitable<RouteResult>(net::Request&, std::shared_ptr<AppState>)>;

// The error as a response: its status, Content-Type application/json, its compact body.
net::Response to_response(const ApiError& error);

// 500 {"error": "internal server error", "code": "internal_error"}: what a body that threw
// answers; the exception's text goes to the log only.
ApiError internal_error();

net::Handler api_route(const std::shared_ptr<AppState>& state, RouteBody body);

// The request body as one JSON value. A Content-Type other than application/json or
// application/<x>+json answers 415, a body that is not exactly one JSON value 400, both as
// plain text.
boost::asio::awaitable<std::expected<Json, net::Response>> read_json_body(net::Request& request);

// A body the route may go without: none, or only white space, is {} whatever the Content-Type
// says; anything else must be one JSON value, else 400 {"error": "the body must be JSON"}.
boost::asio::awaitable<std::expected<Json, net::Response>> read_optional_json_body(net::Request& request);

// One header a route computes for its answer: a name, and a value checked when it is applied.
using HeaderPair = std::pair<std::string_view, std::string>;

// The one way a route adds computed headers to a body's response (json, text, bytes, a file or
// a stream): each pair in order replaces a header of the same name, so a pair's Content-Type
// replaces the body's default. A value holding a control character other than the tab (CR,
// LF, NUL, DEL, ...) makes the whole answer 500 "failed to parse header value" (plain text)
// instead: a half-built header never goes out, nor the body behind it.
net::Response response_with_headers(net::Response response, std::initializer_list<HeaderPair> headers);

// Content-Disposition of a download saved under `file_name`: attachment, the name made safe to
// stand between the header's double quotes.
std::string download_disposition(std::string_view file_name);

}  // namespace corvanel::api
