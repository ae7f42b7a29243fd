/*
 * Puts Semaphore and AsyncMutex through queueing, cancellation, closing and hand-over between
 * tasks. Both are passed to tasks by value and the copies act on one shared state, so a permit
 * released in one coroutine reaches a waiter in another. On a one-thread runtime a spawned task
 * runs only while the test coroutine is suspended, so yield() after a spawn lets it reach the
 * queue and fixes the order of waiters. The racing tests use four threads and check totals after
 * joining every task.
 */
#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/async/timeout.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;

// Posts the continuation behind work already queued on the executor, which gives a freshly spawned
// task the chance to run up to its first suspension.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Takes a permit, notes the order, and holds it until `release` fires.
asio::awaitable<void> take_in_turn(Semaphore sem, int id, std::vector<int>& order, CancelSignal release) {
  auto permit = co_await sem.acquire();
  EXPECT_TRUE(permit);
  // Needs no lock: the callers use a one-thread runtime, and each joins its tasks before the
  // vector goes out of scope.
  order.push_back(id);
  // The permit is a local of this coroutine, so it goes back when the body ends after this wait.
  co_await release.wait();
}

TEST(Semaphore, WaitersAreServedInOrderAndNobodyJumpsTheQueue) {
  Runtime rt(1);
  auto order = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    Semaphore sem(1);
    std::vector<int> order;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await sem.acquire();
    // One signal per taker, so that they can be let go one at a time.
    std::vector<CancelSignal> releases(4);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(spawn_task(ex, take_in_turn(sem, i, order, releases[i]), "taker"));
      co_await yield();  // each is queued before the next starts
    }
    // Hands the permit to taker 0. Each pass below then ends taker i, which hands it to taker i +
    // 1, until taker 3 leaves it free and the count is 1.
    held->release();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(sem.available(), 0u);  // handed on, never free while others wait
      releases[i].cancel();
      EXPECT_TRUE(co_await tasks[i].join());
    }
    EXPECT_EQ(sem.available(), 1u);
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// try_acquire takes only a permit that is free with nobody queued for it.
TEST(Semaphore, TryAcquireNeverWaitsAndNeverJumpsTheQueue) {
  Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    Semaphore sem(1);
    auto ex = co_await asio::this_coro::executor;
    auto held = sem.try_acquire();
    // Two checks: a result came back, and the permit in it is really held.
    EXPECT_TRUE(held && *held);
    EXPECT_FALSE(sem.try_acquire());
    std::vector<int> order;
    CancelSignal release;
    auto waiter = spawn_task(ex, take_in_turn(sem, 1, order, release), "taker");
    co_await yield();
    held->release();
    // There is no suspension since the release, so the waiter has not resumed yet; the permit is
    // already its own all the same.
    EXPECT_FALSE(sem.try_acquire());  // handed to the waiter
    release.cancel();
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_EQ(order, std::vector<int>{1});
    auto again = sem.try_acquire();
    EXPECT_TRUE(again);
    // Frees the permit before the close, so the next refusal comes from the closed state and not
    // from a lack of permits.
    again->release();
    sem.close();
    EXPECT_FALSE(sem.try_acquire());

    AsyncMutex gate;
    auto locked = gate.try_lock();
    EXPECT_TRUE(locked);
    EXPECT_FALSE(gate.try_lock());
    // Destroying the guard unlocks. The guard of the last try_lock is a temporary and unlocks at
    // the end of its statement.
    locked.reset();
    EXPECT_TRUE(gate.try_lock());
  }());
}

// Three waiters queue behind the held permit: one gives up by signal, one is aborted and the last
// stays. Only the last may get the permit.
TEST(Semaphore, CancelledWaitersLeaveWithoutTakingAPermit) {
  Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    Semaphore sem(1);
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await sem.acquire();
    CancelSignal give_up;
    std::vector<int> order;
    CancelSignal release;
    auto by_signal = spawn_task(ex, [](Semaphore s, CancelSignal c) -> asio::awaitable<void> {
      EXPECT_EQ((co_await s.acquire(c)).error(), SemaphoreError::cancelled);
    }(sem, give_up), "gives up");
    co_await yield();
    auto aborted = spawn_task(ex, take_in_turn(sem, 1, order, release), "aborted");
    co_await yield();
    auto patient = spawn_task(ex, take_in_turn(sem, 2, order, release), "patient");
    co_await yield();
    give_up.cancel();
    aborted.abort();
    // Both joins come before the release, so the two have left the queue when the permit is handed
    // on.
    EXPECT_TRUE(co_await by_signal.join());
    EXPECT_FALSE(co_await aborted.join());
    held->release();
    release.cancel();
    EXPECT_TRUE(co_await patient.join());
    // The aborted taker shares `release` and `order` with the patient one; its missing 1 shows
    // that it never got past acquire.
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_EQ(sem.available(), 1u);
  }());
}

// Acquires racing time-outs against permits being handed over: a permit handed to a waiter
// at the moment it gave up is passed on, never lost.
TEST(Semaphore, RacingCancellationNeverLeaksAPermit) {
  Runtime rt(4);
  Semaphore sem(2);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn_task(rt.executor(), [](Semaphore s, std::atomic<int>& in, std::atomic<int>& max) -> asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        // A limit of zero makes the time-out compete with the hand-over in every round; a round
        // that loses just goes on to the next.
        auto permit = co_await with_timeout(s.acquire(), 0s);
        if (!permit) continue;
        int now = ++in;
        int seen = max.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // once this task has stored `now` or another has stored at least as much.
        while (now > seen && !max.compare_exchange_weak(seen, now)) {
        }
        // Keeps the permit across a suspension so that other tasks meet a full semaphore.
        co_await yield();
        // Counted down before the permit is destroyed at the end of the round; the other order
        // could show three inside with only two permits.
        --in;
      }
    }(sem, inside, most), "racer"));
  }
  for (auto& t : tasks) ASSERT_EQ(t.join_blocking_for(30s), std::optional<bool>(true));
  EXPECT_LE(most, 2);
  // Both permits are back: a lost one would leave fewer than 2, one returned twice would leave
  // more.
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, CloseFailsWaitersButKeepsHeldPermits) {
  Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    Semaphore sem(1);
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await sem.acquire();
    auto waiter = spawn_task(ex, [](Semaphore s) -> asio::awaitable<void> {
      EXPECT_EQ((co_await s.acquire()).error(), SemaphoreError::closed);
    }(sem), "waiter");
    co_await yield();
    sem.close();
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_TRUE(*held);
    held->release();
    // Closing is final for new acquires, even once the held permit has been released.
    EXPECT_EQ((co_await sem.acquire()).error(), SemaphoreError::closed);
  }());
  EXPECT_EQ(message(SemaphoreError::closed), "semaphore closed");
  EXPECT_EQ(message(SemaphoreError::cancelled), "cancelled");
}

TEST(Semaphore, PermitMovesIntoAnotherTask) {
  Runtime rt(2);
  Semaphore sem(1);
  CancelSignal done;
  // Moves the permit out of the acquire result, so that it can outlive the block_on call and
  // travel into a task.
  auto permit = std::move(*rt.block_on(sem.acquire()));
  auto holder = spawn_task(rt.executor(), [](Semaphore::Permit p, CancelSignal d) -> asio::awaitable<void> {
    co_await d.wait();
  }(std::move(permit), done), "holder");
  // The moved-from permit holds nothing, so its destruction at the end of the test gives nothing
  // back.
  EXPECT_FALSE(permit);
  EXPECT_EQ(sem.available(), 0u);
  done.cancel();
  EXPECT_EQ(holder.join_blocking_for(5s), std::optional<bool>(true));
  // The permit is a parameter of the coroutine, so this also needs the task's parameters to be
  // destroyed by the time the join reports its end.
  EXPECT_EQ(sem.available(), 1u);
}

// Tasks that hold the lock across suspensions never overlap.
TEST(AsyncMutex, ExcludesAcrossSuspensionPoints) {
  Runtime rt(4);
  AsyncMutex gate;
  int counter = 0;  // guarded by `gate` only
  std::atomic<bool> overlap = false;
  std::atomic<int> holders = 0;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn_task(rt.executor(), [](AsyncMutex m, int& n, std::atomic<int>& h, std::atomic<bool>& bad) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await m.lock();
        if (++h > 1) bad = true;
        // Read, suspend, write back: without exclusion two tasks could both read 5 and both write
        // 6, and the total would fall short of 1600.
        int before = n;
        co_await yield();
        n = before + 1;
        --h;
      }
    }(gate, counter, holders, overlap), "incrementer"));
  }
  for (auto& t : tasks) ASSERT_EQ(t.join_blocking_for(30s), std::optional<bool>(true));
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 8 * 200);
}

TEST(AsyncMutex, LockWithASignalGivesUp) {
  Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    AsyncMutex gate;
    auto ex = co_await asio::this_coro::executor;
    auto guard = co_await gate.lock();
    CancelSignal stop;
    auto waiter = spawn_task(ex, [](AsyncMutex m, CancelSignal s) -> asio::awaitable<void> {
      auto g = co_await m.lock(s);
      EXPECT_FALSE(g);
    }(gate, stop), "waiter");
    co_await yield();
    stop.cancel();
    EXPECT_TRUE(co_await waiter.join());
    guard.release();
    // A fresh signal that nobody cancels, so this call can only end by taking the lock the first
    // guard gave up.
    auto again = co_await gate.lock(CancelSignal());
    EXPECT_TRUE(again);
  }());
}

// A plain thread waits in the same queue as the tasks: it is served in turn, and a guard it
// drops hands the lock on to a waiting task.
TEST(AsyncMutex, APlainThreadWaitsInTheTasksQueue) {
  Runtime rt(1);
  AsyncMutex gate;
  auto held = gate.try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto guard = gate.lock_blocking();
    taken = true;
  });
  // Holds whether or not the thread has reached lock_blocking, since `held` still has the lock.
  EXPECT_FALSE(taken);  // not ahead of the holder
  held.reset();  // released on this thread, taken by the waiter on its own
  waiter.join();
  EXPECT_TRUE(taken);

  // The shared optional lets another thread destroy the guard: the lock is taken on this thread
  // and released on `releaser`.
  auto from_thread = std::make_shared<std::optional<AsyncMutex::Guard>>(gate.lock_blocking());
  auto task = spawn_task(rt.executor(), [](AsyncMutex gate) -> asio::awaitable<void> {
    auto guard = co_await gate.lock();
  }(gate), "after the thread");
  std::thread releaser([from_thread] { from_thread->reset(); });
  releaser.join();
  EXPECT_EQ(task.join_blocking_for(60s), std::optional<bool>(true));
  EXPECT_TRUE(gate.try_lock());
}

}  // namespace
}  // namespace corvanel::base
