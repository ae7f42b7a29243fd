#include "api/route.h"

#include "base/async/runtime.h"
#include "base/log.h"

#include <exception>
#include <utility>

namespace corvanel::api {

net::Response to_response(const ApiError& error) {
  net::Response response(static_cast<int>(error.status_code()));
  response.headers.set("Content-Type", "application/json");
  response.body = error.body_text();
  return response;
}

ApiError internal_error() {
  return api_error(ApiStatus::internal_error, "internal_error", "internal server error");
}

net::Handler api_route(RouteBody body) {
  return [body = std::move(body)](net::Request& request) -> boost::asio::awaitable<net::Response> {
    std::exception_ptr failure;
    try {
      auto result = co_await body(request);
      if (result) co_return std::move(*result);
      co_return to_response(result.error());
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancelled request is no crash: the HTTP layer handles the abort as before.
    if (base::is_abort(failure)) std::rethrow_exception(failure);
    log::error("corvanel_api::route", "route handler crashed method={} path={} error={}", request.method,
               request.path, base::describe_exception(failure));
    co_return to_response(internal_error());
  };
}

}  // namespace corvanel::api
