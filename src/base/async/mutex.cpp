#include "base/async/mutex.h"

namespace corvanel::base {

// The semaphore is never closed, so an acquire fails only by cancellation.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
  auto permit = co_await permit_.acquire();
  co_return std::move(*permit);
}

asio::awaitable<std::expected<AsyncMutex::Guard, Cancelled>> AsyncMutex::lock(CancelSignal cancel) const {
  auto permit = co_await permit_.acquire(std::move(cancel));
  if (!permit) co_return std::unexpected(Cancelled{});
  co_return std::move(*permit);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() const {
  auto permit = permit_.acquire_blocking();
  return std::move(*permit);
}

}  // namespace corvanel::base
