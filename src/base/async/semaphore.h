#pragma once
// Semaphore: an asynchronous counting semaphore whose waits race cancellation.
//
//   Semaphore import_permits(3);                        // shared handle; copies share the count
//   auto permit = co_await import_permits.acquire(cancel);
//   if (!permit) co_return;                             // cancelled, or the semaphore closed
//   ...                                                 // the permit goes back when it is dropped
//
// Waiters are served first in, first out: a permit given back goes to the longest waiter,
// and nobody takes a free permit while others wait. A waiter whose wait is cancelled (its
// CancelSignal, or cancellation of the awaiting operation, which ends it with
// operation_aborted) leaves the queue without taking a permit; one that was handed a permit
// at the moment it was cancelled gives it back. close() makes every waiting and later
// acquire fail with `closed`; permits already held stay valid.
#include "base/async/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <memory>
#include <string_view>

namespace corvanel::base {

enum class SemaphoreError { closed, cancelled };
// "semaphore closed", "cancelled".
std::string_view message(SemaphoreError error);

class Semaphore {
  struct State;

 public:
  explicit Semaphore(std::size_t permits);

  // One held permit; given back when destroyed or released. A default one holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  asio::awaitable<std::expected<Permit, SemaphoreError>> acquire() const;
  asio::awaitable<std::expected<Permit, SemaphoreError>> acquire(CancelSignal cancel) const;

  // Blocking form for a plain thread, such as a job on the blocking pool: waits in the same
  // queue as the tasks do; fails only with `closed`.
  std::expected<Permit, SemaphoreError> acquire_blocking() const;

  // A permit now, if one is free and nobody waits for one; never waits.
  std::optional<Permit> try_acquire() const;
  // Permits free now.
  std::size_t available() const;
  void close() const;

 private:
  asio::awaitable<std::expected<Permit, SemaphoreError>> acquire(const CancelSignal* cancel) const;
  std::shared_ptr<State> state_;
};

}  // namespace corvanel::base
