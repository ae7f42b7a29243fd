#pragma once
// The core's HTTP API as one handler: every /api/ route with its methods, the body limits
// of the two upload routes, the fallback for unmatched paths and the request layers.
//
//   net::Handler app = build_router(state);
//
// A request meets, outermost first: the origin policy with CORS, then authentication, then
// its route's handler or the fallback. The fallback answers an unmatched path under /api
// with 404 and a JSON error, and every other path with the user-interface files.
#include "api/state.h"
#include "net/http.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace corvanel::api {

using HandlerFactory = net::Handler (*)(const std::shared_ptr<AppState>& state);

// A row's handler, made only from a named function: a row that leaves it out, or gives
// nullptr, does not compile. (A check of the table for null handlers cannot be constant where
// the compiler keeps null-pointer checks, as the sanitizer builds do.)
class RouteHandler {
 public:
  constexpr RouteHandler(HandlerFactory factory) : factory_(factory) {}
  RouteHandler(std::nullptr_t) = delete;
  net::Handler operator()(const std::shared_ptr<AppState>& state) const { return factory_(state); }

 private:
  HandlerFactory factory_;
};

// One row of the route table: a path pattern and one of its methods. `build_router`
// registers the rows as they stand, in order. A body limit other than the default holds for
// every method of the pattern.
struct RouteSpec {
  std::string_view pattern;
  std::string_view method;
  RouteHandler make;
  std::uint64_t body_limit = net::kDefaultBodyLimit;
};

// The route table: the 57 API paths with their 73 methods, in registration order.
std::span<const RouteSpec> api_routes();

// The two request layers around the routes and the fallback.
struct RouterLayers {
  net::Layer origin_policy;   // outermost: sees every request
  net::Layer authentication;  // sees what the origin policy let through
};

// The layers every listener of the core uses: the origin policy (`cors_layer`) and the
// request authentication (`remote_auth`).
RouterLayers standard_layers(const std::shared_ptr<AppState>& state);

net::Handler build_router(std::shared_ptr<AppState> state);
net::Handler build_router(std::shared_ptr<AppState> state, RouterLayers layers);

// Whether a request path is under the API ("/api" or "/api/..."), so that an unmatched one
// answers 404 JSON rather than the user interface.
bool is_api_path(std::string_view path);

}  // namespace corvanel::api
