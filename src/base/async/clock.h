#pragma once
// Clock: the time source of every timer that matters (grace periods, back-off, keep-alive,
// lockouts, time-outs). Code that waits or measures elapsed time takes a `const Clock&`
// (usually defaulting to real_clock()) instead of using asio timers or steady_clock
// directly, so that its tests run in virtual time with a ManualClock and never sleep.
//
//   co_await clock.sleep_for(25s);                         // keep-alive tick
//   if (!co_await clock.sleep_for(backoff, cancel)) ...;   // false: cancelled first
//   auto r = co_await with_timeout(op(), 3s, clock);       // timeout.h
//   bool locked = clock.now() < locked_until;              // lockout check
//
// In a test:
//   ManualClock clock;
//   auto task = spawn_task(rt.executor(), keep_alive(clock), "keep-alive");
//   clock.wait_for_sleepers(1);    // the task is asleep on the clock
//   clock.advance(25s);            // wakes it at once
//
// The clock is monotonic; it says nothing about the wall-clock date (platform/clock.h).
#include "base/async/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace corvanel::base {

namespace detail {
class WaitList;
}

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Complete once now() has reached `deadline`, at once if it already has. Cancelling the
  // awaiting operation ends the sleep with operation_aborted.
  asio::awaitable<void> sleep_until(time_point deadline) const { return do_sleep_until(deadline); }
  asio::awaitable<void> sleep_for(duration d) const;

  // The same, also ended by `cancel`: true when the time came, false when `cancel` fired
  // first.
  asio::awaitable<bool> sleep_until(time_point deadline, CancelSignal cancel) const;
  asio::awaitable<bool> sleep_for(duration d, CancelSignal cancel) const;

 private:
  virtual asio::awaitable<void> do_sleep_until(time_point deadline) const = 0;
};

// The real monotonic clock (std::chrono::steady_clock, asio timers). Shared and stateless.
const Clock& real_clock();

// A clock for tests: time stands still until advance() moves it. Safe from any thread; it
// must outlive the tasks that sleep on it.
class ManualClock final : public Clock {
 public:
  // Starts at the real steady time of its creation.
  ManualClock();
  ~ManualClock() override;

  time_point now() const override;

  // Moves time forward by `d` and wakes every sleeper whose deadline has come, in deadline
  // order (one deadline: in the order they fell asleep). The woken tasks resume on their
  // own executors, possibly in parallel, and read the new now(); to observe one step at a
  // time, advance in steps and wait for each effect.
  void advance(duration d);

  // How many tasks sleep on this clock now.
  std::size_t sleepers() const;

  // Blocks the calling thread, which must not be one of the runtime's, until at least `n`
  // tasks sleep on this clock; false when that has not happened within `limit` of real time.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  asio::awaitable<void> do_sleep_until(time_point deadline) const override;

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  time_point now_;
  std::unique_ptr<detail::WaitList> sleepers_;
};

}  // namespace corvanel::base
