#include "client_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

// g++ 12 mistakes asio's recycling allocator of coroutine frames for a new/delete mismatch here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvanel::net {

asio::awaitable<std::expected<Fetched, ClientError>> fetch(HttpClient client, ClientRequest request, SendOptions options) {
  auto response = co_await client.send(std::move(request), std::move(options));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await response->body.read_all(1 << 20);
  if (!body) co_return std::unexpected(body.error());
  co_return Fetched{response->status, std::move(response->headers), std::move(*body), std::move(response->url)};
}

asio::awaitable<bool> opened_within(const Gate& gate, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto winner = co_await (gate.wait() || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

}  // namespace corvanel::net
