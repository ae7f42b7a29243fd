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
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <optional>
#include <type_traits>

namespace corvanel::base {

// What with_timeout reports when the limit passed first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

// Runs `op` and `stop` side by side on the caller's executor: true when `op` ended normally
// (also when `stop` had ended first: a result that `op` produced anyway is kept rather than
// lost), false when `stop` ended first and `op` was cancelled; an exception of `op` is
// rethrown. Compiled once (timeout.cpp): Asio's parallel group is instantiated there alone, not
// for each result type in each file.
asio::awaitable<bool> race_to_end(asio::awaitable<void> op, asio::awaitable<void> stop);

template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> op, std::optional<T>& slot) {
  slot.emplace(co_await std::move(op));
}

// The result of `op` unless `stop` completes first (then E). A result that `op` produced
// anyway is kept rather than lost; an exception of `op` is rethrown.
template <class E, class T>
asio::awaitable<std::expected<T, E>> race(asio::awaitable<T> op, asio::awaitable<void> stop) {
  if constexpr (std::is_void_v<T>) {
    auto work = race_to_end(std::move(op), std::move(stop));
    const bool ended = co_await std::move(work);
    if (ended) co_return std::expected<void, E>{};
    co_return std::unexpected(E{});
  } else {
    std::optional<T> value;
    auto kept = keep_result(std::move(op), value);
    auto work = race_to_end(std::move(kept), std::move(stop));
    const bool ended = co_await std::move(work);
    if (ended) co_return std::move(*value);
    co_return std::unexpected(E{});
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
