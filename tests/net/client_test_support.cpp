#include "client_test_support.h"

#include "base/async/timeout.h"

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
  auto opened = co_await base::with_timeout(gate.wait(), limit);
  co_return opened.has_value();
}

}  // namespace corvanel::net
