#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/thread_seat.h"
#include "base/async/timeout.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> wait_for(CancelSignal s) { co_await s.wait(); }

TEST(TaskHandle, JoinForTimesOutAndAbortStopsTheTask) {
  Runtime rt(2);
  CancelSignal never;
  auto task = spawn_task(rt.executor(), wait_for(never), "sleeper");
  EXPECT_EQ(task.join_blocking_for(10ms), std::nullopt);
  EXPECT_FALSE(task.finished());
  task.abort();
  EXPECT_EQ(task.join_blocking_for(5s), std::optional<bool>(false));
  EXPECT_TRUE(task.finished());
}

TEST(TaskHandle, JoinReportsHowTheTaskEnded) {
  Runtime rt(2);
  CancelSignal go;
  auto normal = spawn_task(rt.executor(), wait_for(go), "normal");
  auto crasher = spawn_task(rt.executor(), [](CancelSignal s) -> asio::awaitable<void> {
    co_await s.wait();
    throw std::runtime_error("boom");
  }(go), "crasher");
  auto joined = spawn_task(rt.executor(), [](TaskHandle a, TaskHandle b) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a.join());
    EXPECT_FALSE(co_await b.join());
  }(normal, crasher), "joiner");
  go.cancel();
  EXPECT_EQ(joined.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_TRUE(TaskHandle().finished());
}

// join_for counts the limit on the injected clock: nothing happens until it is advanced.
TEST(TaskHandle, JoinForUsesTheGivenClock) {
  Runtime rt(2);
  ManualClock clock;
  CancelSignal never;
  CancelSignal finish;
  auto stuck = spawn_task(rt.executor(), wait_for(never), "stuck");
  auto quick = spawn_task(rt.executor(), wait_for(finish), "quick");
  std::atomic<int> outcome = -1;
  auto joiner = spawn_task(rt.executor(), [](TaskHandle a, TaskHandle b, const Clock& c,
                                             std::atomic<int>& out) -> asio::awaitable<void> {
    auto first = co_await a.join_for(5s, c);
    auto second = co_await b.join_for(5s, c);
    out = (first ? 1 : 0) * 10 + (second && *second ? 1 : 0);
  }(stuck, quick, clock, outcome), "joiner");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  EXPECT_FALSE(joiner.finished());
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  finish.cancel();
  EXPECT_EQ(joiner.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_EQ(outcome, 1);  // the first timed out, the second ended normally
  stuck.abort();
}

TEST(TaskHandle, CrashIsCaughtAtTheTaskBoundary) {
  Runtime rt(1);
  auto task = spawn_task(rt.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), "crasher");
  EXPECT_EQ(task.join_blocking_for(5s), std::optional<bool>(false));
  EXPECT_EQ(rt.block_on(run_blocking([] { return 41 + 1; })), 42);
}

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndRethrows) {
  Runtime rt(1, 1);
  auto ids = rt.block_on([]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto here = std::this_thread::get_id();
    auto there = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{here, there};
  }());
  EXPECT_NE(ids.first, ids.second);
  // The runtime's own pool, which has one thread.
  std::promise<std::thread::id> pool_thread;
  asio::post(rt.blocking_pool(), [&] { pool_thread.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(pool_thread.get_future().get(), ids.second);
  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw std::runtime_error("disk"); })), std::runtime_error);
}

// A caller that words a crashed job itself gets the job's result, or the crash's description;
// an abort is no crash and goes on up.
TEST(Runtime, ACaughtBlockingJobGivesItsResultOrItsCrash) {
  Runtime rt(1, 1);
  EXPECT_EQ(rt.block_on(run_blocking_caught([] { return 7; })), 7);
  const auto crashed = rt.block_on(run_blocking_caught([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(), "disk on fire");
  EXPECT_THROW(rt.block_on(run_blocking_caught([]() -> int {
                 throw boost::system::system_error(asio::error::operation_aborted);
               })),
               boost::system::system_error);
}

// What the job captures is destroyed exactly once.
TEST(Runtime, BlockingJobCapturesAreReleasedOnce) {
  auto held = std::make_shared<int>(7);
  {
    Runtime rt(1, 1);
    EXPECT_EQ(rt.block_on(run_blocking([held] { return *held; })), 7);
  }
  EXPECT_EQ(held.use_count(), 1);
}

// ... and before the caller resumes: a caller that drops its own copy of a captured handle right
// after (a temporary file's, whose last copy removes the file) must find it the last one.
TEST(Runtime, BlockingJobCapturesAreGoneWhenTheCallerResumes) {
  Runtime rt(1, 1);
  auto held = std::make_shared<int>(7);
  auto copies_after = [](std::shared_ptr<int> mine) -> asio::awaitable<long> {
    auto job = [mine] { return *mine; };
    (void)co_await run_blocking(std::move(job));
    co_return mine.use_count();
  };
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(rt.block_on(copies_after(held)), 2) << "round " << round;  // the test's and the task's
  }
}

// A task that loses a race while its blocking job runs waits for the job and goes on; the job's
// hop back off the pool must not throw on a pool thread (that ended the process).
TEST(Runtime, BlockingJobOutlivesACancelledCaller) {
  Runtime rt(2);
  auto rounds = [](int n) -> asio::awaitable<int> {
    int finished = 0;
    for (int i = 0; i < n; ++i) {
      auto busy = run_blocking([] {
        volatile std::uint64_t x = 0;
        for (int k = 0; k < 20000; ++k) x = x + k;
        return static_cast<int>(x & 1);
      });
      auto raced = co_await with_timeout(std::move(busy), 20us);
      (void)raced;
      ++finished;
    }
    co_return finished;
  };
  EXPECT_EQ(rt.block_on(rounds(2000)), 2000);
}

TEST(Runtime, ShutdownFromInsideATaskDoesNotTearTheProcessDown) {
  auto rt = std::make_unique<Runtime>(2);
  std::atomic<bool> returned = false;
  auto task = spawn_task(rt->executor(), [](Runtime& r, std::atomic<bool>& done) -> asio::awaitable<void> {
    r.shutdown();
    done = true;
    co_return;
  }(*rt, returned), "stopper");
  while (!returned) std::this_thread::yield();
  rt.reset();  // joins the worker that ran the task
  EXPECT_TRUE(task.finished());
}

// Tasks suspended when the runtime is destroyed release what they hold, and their handles
// report them ended, so a host joining them does not wait for the full limit.
TEST(Runtime, DestroyingTheRuntimeEndsPendingTasks) {
  auto held = std::make_shared<int>(0);
  CancelSignal never;
  std::vector<TaskHandle> tasks;
  {
    Runtime rt(2);
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(spawn_task(rt.executor(), [](CancelSignal s, std::shared_ptr<int>) -> asio::awaitable<void> {
        co_await s.wait();
      }(never, held), "pending"));
    }
    spawn(rt.executor(), [](CancelSignal s, std::shared_ptr<int>) -> asio::awaitable<void> {
      co_await s.wait();
    }(never, held), "detached");
    EXPECT_EQ(tasks[0].join_blocking_for(10ms), std::nullopt);
  }
  EXPECT_EQ(held.use_count(), 1);
  for (auto& t : tasks) EXPECT_EQ(t.join_blocking_for(0s), std::optional<bool>(false));
}

// A task spawned from a task runs beside it, not in series: here the parent blocks its
// thread until the child has run, which would never happen were the child on the parent's
// strand.
TEST(Runtime, TasksSpawnedFromATaskRunInParallelWithIt) {
  Runtime rt(2);
  for (bool with_handle : {false, true}) {
    std::promise<void> child_ran;
    auto parent = [](bool with_handle, std::promise<void>* ran) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto child = [](std::promise<void>* ran) -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // resumes later
        ran->set_value();
      };
      if (with_handle) {
        spawn_task(ex, child(ran), "child");
      } else {
        spawn(ex, child(ran), "child");
      }
      EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
    };
    rt.block_on(parent(with_handle, &child_ran));
  }
}

// The thread a task started on new_strand's next pick runs on.
std::thread::id thread_of_next_task(Runtime& rt) {
  return rt.block_on([]() -> asio::awaitable<std::thread::id> {
    auto ex = co_await asio::this_coro::executor;
    auto here = [](std::promise<std::thread::id>* out) -> asio::awaitable<void> {
      out->set_value(std::this_thread::get_id());
      co_return;
    };
    std::promise<std::thread::id> ran;
    auto task = spawn_task(ex, here(&ran), "where");
    co_await task.join();
    co_return ran.get_future().get();
  }());
}

// Started with its first threads only, the runtime still runs tasks and blocking jobs (all on
// the first I/O thread and the first blocking thread); once the rest are started, tasks go to
// every I/O thread in turn. One never started is stopped cleanly.
TEST(Runtime, FirstThreadsRunEverythingUntilTheRestStart) {
  Runtime rt(3, 2, Runtime::Start::first_threads);
  std::set<std::thread::id> before;
  for (int i = 0; i < 6; ++i) before.insert(thread_of_next_task(rt));
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(rt.block_on(run_blocking([] { return 41 + 1; })), 42);

  rt.start_remaining_threads();
  rt.start_remaining_threads();  // nothing more to start
  std::set<std::thread::id> after;
  for (int i = 0; i < 6; ++i) after.insert(thread_of_next_task(rt));
  EXPECT_EQ(after.size(), 3u);
  // Both blocking threads run: two jobs run at once, each waiting to see the other start.
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  std::promise<bool> first_saw;
  std::promise<bool> second_saw;
  auto job = [&](std::promise<bool>* saw) {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    saw->set_value(cv.wait_for(lock, 10s, [&] { return started == 2; }));
  };
  asio::post(rt.blocking_pool(), [&] { job(&first_saw); });
  asio::post(rt.blocking_pool(), [&] { job(&second_saw); });
  EXPECT_TRUE(first_saw.get_future().get());
  EXPECT_TRUE(second_saw.get_future().get());

  Runtime idle(2, 2, Runtime::Start::first_threads);
  idle.shutdown();
  idle.start_remaining_threads();  // after shutdown: nothing starts
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Its first threads are one I/O thread and one blocking thread, no thread for long file work:
// each thread started costs the start that waits for them. A long job waits for the rest.
TEST(Runtime, FirstThreadsAreOneIoThreadAndOneBlockingThread) {
  // ThreadSanitizer starts a thread of its own with the process's first thread: one thread
  // started and joined first puts it among those counted before.
  std::thread([] {}).join();
  const auto before = threads_of_this_process();
  Runtime rt(3, 2, Runtime::Start::first_threads);
  EXPECT_EQ(threads_of_this_process(), before + 2);
  std::promise<int> long_job;
  asio::post(rt.long_work_pool(), [&] { long_job.set_value(7); });
  rt.start_remaining_threads();
  EXPECT_EQ(threads_of_this_process(), before + 3 + 2 + 2);
  EXPECT_EQ(long_job.get_future().get(), 7);
}

TEST(Runtime, IsAbortTellsAnAbortFromACrash) {
  EXPECT_TRUE(is_abort(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(is_abort(std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset))));
  EXPECT_FALSE(is_abort(std::make_exception_ptr(std::runtime_error("boom"))));
}

TEST(Runtime, UnstrandedGivesTheRuntimeUnderATasksStrand) {
  Runtime rt(1);
  auto inner = rt.block_on([]() -> asio::awaitable<asio::any_io_executor> {
    co_return unstranded(co_await asio::this_coro::executor);
  }());
  EXPECT_TRUE(inner == rt.executor());
}

// Tasks of a stream that hand each other every item stay on one thread: strand_beside keeps
// the thread under a task's own strand, strand_here the calling one; new_strand and a caller
// that is not one of the runtime's threads still go to the threads in turn. strand_apart
// goes to the others in turn, never to the given executor's.
TEST(Runtime, StrandsBesideAndHereStayOnTheirThreadAndApartLeavesIt) {
  Runtime rt(4);
  struct Seen {
    std::thread::id task;
    std::set<std::thread::id> beside;
    std::set<std::thread::id> here;
    std::set<std::thread::id> turn;
    std::set<std::thread::id> apart;
  };
  auto thread_of = [](asio::any_io_executor strand) {
    std::promise<std::thread::id> ran;
    asio::post(strand, [&ran] { ran.set_value(std::this_thread::get_id()); });
    return ran.get_future().get();
  };
  Seen seen = rt.block_on([&]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    Seen s;
    s.task = std::this_thread::get_id();
    for (int i = 0; i < 6; ++i) {
      // The other strands are posted to from a blocking thread, so that this one is free to run them.
      auto beside = strand_beside(ex);
      auto here = strand_here(rt.executor());
      auto turn = new_strand(ex);
      auto threads = co_await run_blocking([&] {
        // Asked for off the task's thread, as a blocking job does: still apart from `ex`'s.
        auto apart = strand_apart(ex);
        return std::array<std::thread::id, 4>{thread_of(beside), thread_of(here), thread_of(turn), thread_of(apart)};
      });
      s.beside.insert(threads[0]);
      s.here.insert(threads[1]);
      s.turn.insert(threads[2]);
      s.apart.insert(threads[3]);
    }
    co_return s;
  }());
  EXPECT_EQ(seen.beside, std::set<std::thread::id>{seen.task});
  EXPECT_EQ(seen.here, std::set<std::thread::id>{seen.task});
  EXPECT_GT(seen.turn.size(), 1u);
  EXPECT_FALSE(seen.apart.contains(seen.task));
  // Always the same other thread, whose heap still holds what the last task there freed.
  EXPECT_EQ(seen.apart.size(), 1u);

  std::set<std::thread::id> from_outside;
  for (int i = 0; i < 6; ++i) from_outside.insert(thread_of(strand_here(rt.executor())));
  EXPECT_GT(from_outside.size(), 1u);
  EXPECT_FALSE(from_outside.contains(std::this_thread::get_id()));
}

// The context a connection's seat runs on.
const asio::execution_context* context_of(const ThreadSeat& seat) {
  return &seat.executor().target<asio::io_context::executor_type>()->context();
}

// Connections fill a thread before the next is used; a closed one frees its place; once every
// thread is full, the one holding fewest takes the next. Threads not started take none.
TEST(Runtime, ConnectionsFillAThreadBeforeTheNext) {
  constexpr unsigned per_thread = Runtime::kConnectionsPerThread;
  Runtime rt(3, 1, Runtime::Start::first_threads);
  std::vector<ThreadSeat> seats;
  for (unsigned i = 0; i < per_thread + 2; ++i) seats.push_back(seat_connection(rt.executor()));
  const auto* first = context_of(seats.front());
  for (const auto& seat : seats) EXPECT_EQ(context_of(seat), first);  // one thread runs so far
  seats.resize(per_thread - 1);

  rt.start_remaining_threads();
  seats.push_back(seat_connection(rt.executor()));  // the first thread has room again
  EXPECT_EQ(context_of(seats.back()), first);
  seats.push_back(seat_connection(rt.executor()));
  const auto* second = context_of(seats.back());
  EXPECT_NE(second, first);
  for (unsigned i = 1; i < per_thread; ++i) {
    seats.push_back(seat_connection(rt.executor()));
    EXPECT_EQ(context_of(seats.back()), second);
  }
  std::set<const asio::execution_context*> third;
  for (unsigned i = 0; i < per_thread; ++i) third.insert(context_of(seats.emplace_back(seat_connection(rt.executor()))));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_TRUE(!third.contains(first) && !third.contains(second));

  // All full: the fewest wins, so one closed connection on the second thread is replaced there.
  seats.erase(seats.begin() + per_thread + 1);
  seats.push_back(seat_connection(rt.executor()));
  EXPECT_EQ(context_of(seats.back()), second);
  seats.push_back(seat_connection(rt.executor()));  // a tie goes to the first thread
  EXPECT_EQ(context_of(seats.back()), first);

  // A moved seat keeps its one place: 17, 16, 16 before and after it is moved twice and closed.
  {
    ThreadSeat moved = std::move(seats.back());
    ThreadSeat assigned;
    assigned = std::move(moved);
    seats.pop_back();  // moved-from: releases nothing
  }
  seats.push_back(seat_connection(rt.executor()));
  EXPECT_EQ(context_of(seats.back()), first);
  seats.push_back(seat_connection(rt.executor()));
  EXPECT_EQ(context_of(seats.back()), second);
}

}  // namespace
}  // namespace corvanel::base
