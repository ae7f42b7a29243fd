#pragma once
// AsyncMutex: a lock for tasks that may be held across co_await (std::mutex never is).
// First in, first out; a cancelled waiter leaves the queue without taking the lock.
//
//   AsyncMutex gate;                                  // shared handle; copies share the lock
//   auto guard = co_await gate.lock();                // held until `guard` is dropped
//   auto guard = co_await gate.lock(cancel);          // expected<Guard, Cancelled>
#include "base/async/cancel.h"
#include "base/async/semaphore.h"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace corvanel::base {

class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;

  AsyncMutex() : permit_(1) {}

  // Cancelling the awaiting operation ends the wait with operation_aborted.
  asio::awaitable<Guard> lock() const;
  asio::awaitable<std::expected<Guard, Cancelled>> lock(CancelSignal cancel) const;
  // The lock now if it is free and nobody waits for it; never waits.
  std::optional<Guard> try_lock() const { return permit_.try_acquire(); }

 private:
  Semaphore permit_;
};

}  // namespace corvanel::base
