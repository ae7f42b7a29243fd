/*
 * Wraps a handler so that the guard's verdict comes first: a refusal becomes the response, and
 * otherwise the inner handler's response is returned.
 */
#include "kb/endpoint_layer.h"

namespace corvanel::kb {

net::Layer kb_bearer_auth(std::shared_ptr<KbAccessState> state, std::function<GuardClock::time_point()> now) {
  return [state = std::move(state), now = std::move(now)](net::Handler inner) -> net::Handler {
    // Copies the state pointer for each wrapped handler, so they all share one token and one pair
    // of budgets.
    return [state, now, inner = std::move(inner)](net::Request& request) -> net::asio::awaitable<net::Response> {
      auto refusal = kb_bearer_check(*state, request.headers.get("Authorization"), now());
      if (!refusal) co_return co_await inner(request);
      net::Response response(static_cast<int>(refusal->status));
      for (auto& [name, value] : refusal->headers) response.headers.set(std::move(name), std::move(value));
      response.body = std::move(refusal->body);
      co_return response;
    };
  };
}

}  // namespace corvanel::kb
