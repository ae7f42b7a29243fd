#include "base/async/cancel.h"
#include "base/async/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> wait_then_count(CancelSignal s, std::atomic<int>& n) {
  co_await s.wait();
  ++n;
}

TEST(CancelSignal, CancellingOneCloneWakesEveryWaiter) {
  Runtime rt(2);
  CancelSignal signal;
  std::atomic<int> woken = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(spawn_task(rt.executor(), wait_then_count(signal, woken), "waiter"));
  CancelSignal clone = signal;
  clone.cancel();
  clone.cancel();
  for (auto& t : tasks) EXPECT_EQ(t.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_EQ(woken, 5);
  EXPECT_TRUE(signal.is_cancelled());
}

TEST(CancelSignal, WaitAfterCancelCompletesAtOnceAndChildrenFollowParent) {
  Runtime rt(1);
  CancelSignal parent;
  CancelSignal kid = parent.child();
  CancelSignal grandchild = kid.child();
  CancelSignal own = parent.child();
  own.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(kid.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(kid.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  rt.block_on([](CancelSignal s) -> asio::awaitable<void> { co_await s.wait(); }(grandchild));
  // A child of a signal that has already fired is born cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
  int ran = 0;
  auto reg = kid.on_cancel([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(CancelSignal, ChildOutlivingItsDroppedParentStillWorks) {
  CancelSignal kid;
  {
    CancelSignal parent;
    kid = parent.child();
  }
  EXPECT_FALSE(kid.is_cancelled());
  kid.cancel();
  EXPECT_TRUE(kid.is_cancelled());
}

TEST(CancelSignal, CallbacksRunOnceAndRemovedOnesNever) {
  CancelSignal signal;
  int kept = 0;
  int removed = 0;
  auto keep = signal.on_cancel([&] { ++kept; });
  auto drop = signal.on_cancel([&] { ++removed; });
  drop.reset();
  signal.cancel();
  signal.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
}

TEST(CancelSignal, CallbackMayRemoveItsOwnRegistrationAndCancelOthers) {
  CancelSignal signal;
  CancelSignal other;
  CancelSignal::Registration reg;
  reg = signal.on_cancel([&] {
    reg.reset();  // must not wait for itself
    other.cancel();
  });
  signal.cancel();
  EXPECT_TRUE(other.is_cancelled());
}

// Destroying a registration while its callback runs on the cancelling thread must wait for
// the callback to return, so the owner can free what the callback uses.
TEST(CancelSignal, RemovingARunningCallbackWaitsForIt) {
  CancelSignal signal;
  std::atomic<bool> entered = false;
  std::atomic<bool> resetting = false;
  std::atomic<bool> reset_returned = false;
  std::atomic<bool> reset_returned_early = false;
  auto reg = std::make_unique<CancelSignal::Registration>(signal.on_cancel([&] {
    entered = true;
    while (!resetting) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    reset_returned_early = reset_returned.load();
  }));
  std::thread canceller([&] { signal.cancel(); });
  while (!entered) std::this_thread::yield();
  resetting = true;
  reg.reset();
  reset_returned = true;
  canceller.join();
  EXPECT_FALSE(reset_returned_early);
}

// Waits and cancellation from many threads at once: every wait ends, none hangs.
TEST(CancelSignal, ConcurrentWaitsAndCancelAllEnd) {
  Runtime rt(4);
  for (int round = 0; round < 100; ++round) {
    CancelSignal signal;
    std::atomic<int> woken = 0;
    std::vector<TaskHandle> tasks;
    std::latch go(2);
    std::thread canceller([&] {
      go.arrive_and_wait();
      signal.cancel();
    });
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(spawn_task(rt.executor(), wait_then_count(signal.child(), woken), "waiter"));
      if (i == 3) go.arrive_and_wait();
    }
    canceller.join();
    for (auto& t : tasks) ASSERT_EQ(t.join_blocking_for(5s), std::optional<bool>(true));
    ASSERT_EQ(woken, 8);
  }
}

// Registrations made and dropped while another thread cancels: each callback runs at most
// once and never after its registration was destroyed.
TEST(CancelSignal, RegistrationsDroppedDuringCancelAreSafe) {
  for (int round = 0; round < 200; ++round) {
    CancelSignal signal;
    std::atomic<int> calls = 0;
    std::latch go(2);
    std::thread canceller([&] {
      go.arrive_and_wait();
      signal.cancel();
    });
    go.arrive_and_wait();
    for (int i = 0; i < 20; ++i) {
      auto alive = std::make_unique<std::atomic<bool>>(true);
      auto reg = signal.on_cancel([&calls, flag = alive.get()] {
        EXPECT_TRUE(flag->load());
        ++calls;
      });
      reg.reset();
      *alive = false;
    }
    canceller.join();
    ASSERT_LE(calls, 20);
  }
}

TEST(CancelSignal, LosingWaiterOfARaceIsForgotten) {
  Runtime rt(1);
  CancelSignal signal;
  auto winner = rt.block_on([](CancelSignal s) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto r = co_await (s.wait() || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }(signal));
  EXPECT_EQ(winner, 1u);
  signal.cancel();
}

// A task still waiting when its runtime goes away is destroyed with it: what the task holds
// is released, its handle reports it ended, and the signal stays usable.
TEST(CancelSignal, WaitersOfADestroyedRuntimeAreReleased) {
  CancelSignal signal;
  auto held = std::make_shared<int>(0);
  TaskHandle task;
  {
    Runtime rt(2);
    task = spawn_task(rt.executor(), [](CancelSignal s, std::shared_ptr<int>) -> asio::awaitable<void> {
      co_await s.wait();
    }(signal, held), "waiter");
    EXPECT_EQ(task.join_blocking_for(10ms), std::nullopt);
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(task.join_blocking_for(0s), std::optional<bool>(false));
  signal.cancel();
  EXPECT_TRUE(signal.is_cancelled());
}

}  // namespace
}  // namespace corvanel::base
