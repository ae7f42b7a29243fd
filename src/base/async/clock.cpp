/*
 * Implements sleeping on real time and on time moved by hand. Relative sleeps become deadlines
 * counted from now(), and cancellable ones race the plain sleep against the signal. A manual
 * sleeper lives in its own coroutine and queues under the clock's mutex until advance() wakes it
 * or its operation is cancelled.
 */
#include "base/async/clock.h"

#include "base/async/timeout.h"
#include "base/async/wait_list.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace corvanel::base {

asio::awaitable<void> Clock::sleep_for(duration d) const { co_await sleep_until(now() + d); }

asio::awaitable<bool> Clock::sleep_until(time_point deadline, CancelSignal cancel) const {
  auto slept = co_await until_cancelled(sleep_until(deadline), cancel);
  co_return slept.has_value();
}

asio::awaitable<bool> Clock::sleep_for(duration d, CancelSignal cancel) const {
  co_return co_await sleep_until(now() + d, std::move(cancel));
}

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

 private:
  asio::awaitable<void> do_sleep_until(time_point deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Every entry of a manual clock's queue must be a Sleeper, because advance() casts the waiters
// back to read their deadlines.
struct Sleeper : detail::Waiter {
  Clock::time_point deadline;
};

// How many wait in `list`, counting no further than `limit`. Under the list's mutex.
std::size_t count_waiters(const detail::WaitList& list, std::size_t limit) {
  std::size_t n = 0;
  for (auto* w = list.front(); w != nullptr && n < limit; w = detail::WaitList::next(*w)) ++n;
  return n;
}

}  // namespace

const Clock& real_clock() {
  static const SteadyClock clock;
  return clock;
}

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::now()), sleepers_(std::make_unique<detail::WaitList>(mutex_)) {}

// Defined here because the header only forward-declares WaitList, and deleting it needs the
// complete type.
ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualClock::do_sleep_until(time_point deadline) const {
  Sleeper sleeper;
  sleeper.deadline = deadline;
  std::unique_lock lock(mutex_);
  // A deadline equal to now_ counts as reached, the same test advance() applies.
  if (deadline <= now_) co_return;
  // The waiting thread re-checks under the lock, which park releases only once the sleeper
  // is queued.
  sleepers_changed_.notify_all();
  co_await detail::park(*sleepers_, sleeper, lock);
  if (!sleeper.woken) detail::throw_operation_aborted();
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  // Due sleepers are gathered before any is woken, since waking follows deadlines, not queue
  // order. With deadlines 30, 10 and 20 seconds ahead, advancing by 25 wakes the second, then the
  // third; the first stays queued.
  std::vector<Sleeper*> due;
  for (auto* w = sleepers_->front(); w != nullptr; w = detail::WaitList::next(*w)) {
    auto* s = static_cast<Sleeper*>(w);
    if (s->deadline <= now_) due.push_back(s);
  }
  // The queue holds the order of falling asleep, which breaks ties.
  std::stable_sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->deadline < b->deadline; });
  for (auto* s : due) sleepers_->wake(*s);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return count_waiters(*sleepers_, std::numeric_limits<std::size_t>::max());
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count is checked before blocking, so sleepers already queued are enough, and waiting
  // releases the mutex that new sleepers need to queue.
  return sleepers_changed_.wait_for(lock, limit, [&] { return count_waiters(*sleepers_, n) >= n; });
}

}  // namespace corvanel::base
