#pragma once
// AsyncMutex: a lock for tasks that may be held across co_await (std::mutex never is).
// First in, first out; a cancelled waiter leaves the queue without taking the lock.
//
//   AsyncMutex gate;                                  // shared handle; copies share the lock
//   auto guard = co_await gate.lock();                // held until `guard` is dropped
//   auto guard = co_await gate.lock(cancel);          // expected<Guard, Cancelled>
//   auto guard = gate.lock_blocking();                // from a plain thread, in the same queue
//
// A guard may be dropped on another thread than the one that took it: a task holds the lock
// across the jobs it sends to the blocking pools.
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
  // Waits on the calling thread, which must not be one of the runtime's I/O threads.
  Guard lock_blocking() const;
  // The lock now if it is free and nobody waits for it; never waits.
  std::optional<Guard> try_lock() const { return permit_.try_acquire(); }

 private:
  Semaphore permit_;
};

}  // namespace corvanel::base
