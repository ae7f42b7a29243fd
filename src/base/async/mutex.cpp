#include "base/async/mutex.h"

namespace corvanel::base {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::unique_lock lock(mutex_);
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  detail::Waiter waiter;
  co_await detail::park(waiters_, waiter, lock);
  // A woken waiter was handed the mutex by `unlock`, even when its wait was cancelled after.
  if (!waiter.woken) detail::throw_operation_aborted();
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  // Ownership passes straight to the first waiter, so nobody can barge in between.
  if (!waiters_.wake_one()) locked_ = false;
}

}  // namespace corvanel::base
