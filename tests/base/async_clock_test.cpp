#include "base/async/channel.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_then_report(const Clock& clock, Clock::duration d, int id, UnboundedSender<int> woke) {
  co_await clock.sleep_for(d);
  woke.send(id);
}

TEST(ManualClock, WakesSleepersInDeadlineOrderOnlyWhenAdvanced) {
  Runtime rt(2);
  ManualClock clock;
  const auto start = clock.now();
  auto [tx, rx] = unbounded_channel<int>();
  spawn(rt.executor(), sleep_then_report(clock, 3s, 3, tx), "three");
  spawn(rt.executor(), sleep_then_report(clock, 1s, 1, tx), "one");
  spawn(rt.executor(), sleep_then_report(clock, 2s, 2, tx), "two");
  tx = {};
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  clock.advance(999ms);
  EXPECT_EQ(clock.sleepers(), 3u);
  for (int expected = 1; expected <= 3; ++expected) {
    clock.advance(1s);
    EXPECT_EQ(rt.block_on(rx.receive()), expected);
  }
  EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);
  EXPECT_EQ(clock.now() - start, 3999ms);
  // A deadline already passed does not sleep at all.
  rt.block_on(clock.sleep_until(start));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, CancelledSleepsLeave) {
  Runtime rt(2);
  ManualClock clock;
  CancelSignal stop;
  auto by_signal = spawn_task(rt.executor(), [](const Clock& c, CancelSignal s) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await c.sleep_for(1h, s));
  }(clock, stop), "stopped");
  auto aborted = spawn_task(rt.executor(), [](const Clock& c) -> asio::awaitable<void> {
    co_await c.sleep_for(1h);
  }(clock), "aborted");
  auto full = spawn_task(rt.executor(), [](const Clock& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await c.sleep_for(1s, CancelSignal()));
  }(clock), "full");
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  stop.cancel();
  aborted.abort();
  EXPECT_EQ(by_signal.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_EQ(aborted.join_blocking_for(5s), std::optional<bool>(false));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  EXPECT_EQ(full.join_blocking_for(5s), std::optional<bool>(true));
}

TEST(RealClock, SleepsAndMeasures) {
  Runtime rt(1);
  const Clock& clock = real_clock();
  auto before = clock.now();
  rt.block_on(clock.sleep_for(2ms));
  EXPECT_GE(clock.now() - before, 2ms);
}

asio::awaitable<int> value_after(const Clock& clock, Clock::duration d, int v) {
  co_await clock.sleep_for(d);
  co_return v;
}

asio::awaitable<int> failing() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(WithTimeout, ResultTimeOutOrTheOperationsError) {
  Runtime rt(2);
  ManualClock clock;
  std::atomic<int> outcome = 0;
  auto task = spawn_task(rt.executor(), [](const Clock& c, std::atomic<int>& out) -> asio::awaitable<void> {
    auto quick = co_await with_timeout(value_after(c, 1s, 42), 5s, c);
    EXPECT_EQ(quick, 42);
    auto slow = co_await with_timeout(value_after(c, 10s, 1), 5s, c);
    EXPECT_FALSE(slow);
    out = 1;
  }(clock, outcome), "timeouts");
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the operation and the limit
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(5s);
  EXPECT_EQ(task.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleep was cancelled and has left

  // An operation that fails at once fails the call at once; it is not a time-out.
  EXPECT_THROW(rt.block_on(with_timeout(failing(), 1h)), std::runtime_error);
  // A void operation.
  EXPECT_TRUE(rt.block_on(with_timeout(clock.sleep_for(0s), 1h)));
}

TEST(WithTimeout, AbortingTheCallerCancelsBothSides) {
  Runtime rt(2);
  ManualClock clock;
  auto task = spawn_task(rt.executor(), [](const Clock& c) -> asio::awaitable<void> {
    co_await with_timeout(value_after(c, 1h, 0), 2h, c);
    ADD_FAILURE() << "an aborted wait returned";
  }(clock), "aborted");
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  task.abort();
  EXPECT_EQ(task.join_blocking_for(5s), std::optional<bool>(false));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(UntilCancelled, ResultOrCancelledAndNoStartWhenAlreadyCancelled) {
  Runtime rt(2);
  ManualClock clock;
  CancelSignal stop;
  std::atomic<bool> started = false;
  auto op = [](const Clock& c, std::atomic<bool>& flag) -> asio::awaitable<int> {
    flag = true;
    co_await c.sleep_for(1h);
    co_return 5;
  };
  EXPECT_EQ(rt.block_on(until_cancelled(value_after(clock, 0s, 9), stop)), 9);
  auto task = spawn_task(rt.executor(), [](asio::awaitable<int> o, CancelSignal s) -> asio::awaitable<void> {
    auto r = co_await until_cancelled(std::move(o), s);
    EXPECT_FALSE(r);
  }(op(clock, started), stop), "cancelled");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.cancel();
  EXPECT_EQ(task.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_EQ(clock.sleepers(), 0u);
  started = false;
  auto r = rt.block_on(until_cancelled(op(clock, started), stop));
  EXPECT_FALSE(r);
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace corvanel::base
