#pragma once
// Racing an operation against a deadline or a CancelSignal.
//
//   auto r = co_await with_timeout(rx.receive(), 25s, clock);   // expected<optional<T>, TimedOut>
//   if (!r) send_keep_alive();
//   auto r = co_await until_cancelled(engine_call(), turn_cancel); // expected<T, Cancelled>
//
// The operation runs as a child of the calling task; when the other side wins, the operation
// is cancelled (terminal cancellation of its asio slot) and awaited before the result is
// returned, so nothing of it runs afterwards. The kit's own waits give up nothing when
// cancelled this way: a receive that loses keeps the item in its channel, an acquire that
// loses leaves the permit. Other operations follow asio's rules (a socket read that loses
// may have consumed bytes). Call these from a task started by spawn, spawn_task or
// block_on: they run each task on a strand, so the two sides never run in parallel.
#include "base/async/cancel.h"
#include "base/async/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>

namespace corvanel::base {

// What with_timeout reports when the limit passed first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// The result of `op` unless `stop` completes first (then E). A result that `op` produced
// anyway is kept rather than lost; an exception of `op` is rethrown.
template <class E, class T>
asio::awaitable<std::expected<T, E>> race(asio::awaitable<T> op, asio::awaitable<void> stop) {
  namespace x = asio::experimental;
  // Both sides start on the caller's executor, inline. Giving them a strand of their own
  // would let the loser start only after the winner ended, already cancelled, and asio's
  // co_spawn then throws from a place nothing catches.
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, stop_error] =
        co_await x::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                        asio::co_spawn(ex, std::move(stop), asio::deferred))
            .async_wait(x::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return std::expected<void, E>{};
    if (order[0] == 1 && !stop_error) co_return std::unexpected(E{});
    std::rethrow_exception(op_error);
  } else {
    // Through an optional, since a spawned operation's result must be default-constructible.
    auto [order, op_error, value, stop_error] =
        co_await x::make_parallel_group(asio::co_spawn(ex, as_optional(std::move(op)), asio::deferred),
                                        asio::co_spawn(ex, std::move(stop), asio::deferred))
            .async_wait(x::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return std::move(*value);
    if (order[0] == 1 && !stop_error) co_return std::unexpected(E{});
    std::rethrow_exception(op_error);
  }
}

}  // namespace detail

// Runs `op` for at most `limit` of `clock` time: its result, or TimedOut.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(asio::awaitable<T> op, Clock::duration limit,
                                                         const Clock& clock = real_clock()) {
  return detail::race<TimedOut>(std::move(op), clock.sleep_for(limit));
}

// Runs `op` until it ends or `cancel` fires: its result, or Cancelled. When the signal has
// already fired, `op` is not started.
template <class T>
asio::awaitable<std::expected<T, Cancelled>> until_cancelled(asio::awaitable<T> op, CancelSignal cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(Cancelled{});
  co_return co_await detail::race<Cancelled>(std::move(op), cancel.wait());
}

}  // namespace corvanel::base
