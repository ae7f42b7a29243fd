/*
 * Exercises CancelSignal as a shared flag that coroutines wait on, and TaskHandle as the means to
 * join or abort a task. Copies of a signal share one state, while child() gives one that follows
 * its parent but does not cancel it. Spawned waiters are joined with a time limit, so a missed
 * wake-up shows as a failed expectation.
 */
#include "base/async/cancel.h"
#include "base/async/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(CancelSignal, CancellingOneCloneWakesEveryWaiter) {
  Runtime rt(2);
  CancelSignal signal;
  std::atomic<int> woken = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(spawn_task(rt.executor(), [](CancelSignal s, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await s.wait();
      ++n;
    }(signal, woken), "waiter"));
  }
  CancelSignal clone = signal;
  clone.cancel();
  // A repeated cancel must wake nobody again: the count stays 5.
  clone.cancel();
  for (auto& t : tasks) EXPECT_EQ(t.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_EQ(woken, 5);
  EXPECT_TRUE(signal.is_cancelled());
}

TEST(CancelSignal, WaitAfterCancelCompletesAtOnceAndChildrenFollowParent) {
  Runtime rt(1);
  CancelSignal parent;
  CancelSignal kid = parent.child();
  CancelSignal own = parent.child();
  own.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(kid.is_cancelled());
  rt.block_on([](CancelSignal s) -> asio::awaitable<void> { co_await s.wait(); }(kid));
  int ran = 0;
  // The signal is already cancelled, so the callback runs before on_cancel returns.
  auto reg = kid.on_cancel([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(CancelSignal, LosingWaiterOfARaceIsForgotten) {
  Runtime rt(1);
  CancelSignal signal;
  auto winner = rt.block_on([](CancelSignal s) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    // The first to finish cancels the other; index 1 is the timer.
    auto r = co_await (s.wait() || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }(signal));
  EXPECT_EQ(winner, 1u);
  // The losing waiter's coroutine is gone by now, so a cancel that still reached it would touch
  // freed memory.
  signal.cancel();
}

TEST(TaskHandle, JoinForTimesOutAndAbortStopsTheTask) {
  Runtime rt(2);
  CancelSignal never;
  auto task = spawn_task(rt.executor(), [](CancelSignal s) -> asio::awaitable<void> { co_await s.wait(); }(never), "sleeper");
  EXPECT_EQ(task.join_blocking_for(20ms), std::nullopt);
  task.abort();
  EXPECT_EQ(task.join_blocking_for(5s), std::optional<bool>(false));
}

TEST(TaskHandle, CrashIsCaughtAtTheTaskBoundary) {
  Runtime rt(1);
  auto task = spawn_task(rt.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine; without it the throw would happen at the
    // call, in the test itself.
    co_return;
  }(), "crasher");
  EXPECT_EQ(task.join_blocking_for(5s), std::optional<bool>(false));
  EXPECT_EQ(rt.block_on(run_blocking([] { return 41 + 1; })), 42);
}

}  // namespace
}  // namespace corvanel::base
