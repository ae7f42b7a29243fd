#include "base/async/cancel.h"
#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;

// Counts the live copies of itself, to catch a copy destroyed twice.
struct Tracked {
  static inline std::atomic<int> live = 0;
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  Tracked(Tracked&&) noexcept { ++live; }
  ~Tracked() { --live; }
};

TEST(CoroutineCaptures, RunBlockingDestroysItsFunctionOnce) {
  Runtime rt(1);
  Tracked::live = 0;
  {
    Tracked tracked;
    auto fn = [tracked] { return 7; };
    int result = rt.block_on([](auto f) -> asio::awaitable<int> { co_return co_await run_blocking(f); }(fn));
    EXPECT_EQ(result, 7);
  }
  // The pool lets go of its copy just after handing the result over.
  for (int i = 0; i < 1000 && Tracked::live > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Tracked::live, 0);
}

TEST(CoroutineCaptures, WaitingOnASignalKeepsItsStateAlive) {
  Runtime rt(2);
  auto task_handle = spawn_task(rt.executor(), []() -> asio::awaitable<void> { co_return; }(), "short");
  for (int i = 0; i < 20; ++i) {
    CancelSignal signal;
    auto waiter = spawn_task(rt.executor(), [](CancelSignal s) -> asio::awaitable<void> { co_await s.wait(); }(signal),
                             "waiter");
    signal.cancel();
    ASSERT_EQ(waiter.join_blocking_for(10s), std::optional<bool>(true));
    // The signal's state must still be usable after its waiters are done.
    EXPECT_TRUE(signal.is_cancelled());
    EXPECT_TRUE(rt.block_on(task_handle.join_for(10s)).has_value());
  }
}

}  // namespace
}  // namespace corvanel::base
