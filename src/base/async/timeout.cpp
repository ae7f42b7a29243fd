#include "base/async/timeout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace corvanel::base::detail {

asio::awaitable<bool> race_to_end(asio::awaitable<void> op, asio::awaitable<void> stop) {
  namespace x = asio::experimental;
  // Both sides start on the caller's executor, inline. Giving them a strand of their own
  // would let the loser start only after the winner ended, already cancelled, and asio's
  // co_spawn then throws from a place nothing catches.
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, stop_error] =
      co_await x::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                      asio::co_spawn(ex, std::move(stop), asio::deferred))
          .async_wait(x::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return true;
  if (order[0] == 1 && !stop_error) co_return false;
  std::rethrow_exception(op_error);
}

}  // namespace corvanel::base::detail
