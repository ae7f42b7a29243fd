/*
 * Checks the helpers that spread work over threads by counting calls instead of timing them. The
 * coverage tests give each index an atomic counter that must read one after the helper returns, so
 * a skipped index and a repeated one both fail. The failure tests throw from chosen calls and
 * check which exception comes back.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvanel::base {
namespace {

TEST(ForEachIndexInParallel, CallsEveryIndexOnceWhateverTheThreadCount) {
  // Zero threads must still do all the work, and 64 threads meet counts of 0, 1 and 7, so there
  // may be more threads than indices.
  for (const std::size_t count : {0u, 1u, 7u, 1000u}) {
    for (const unsigned threads : {0u, 1u, 4u, 64u}) {
      std::vector<std::atomic<int>> calls(count);
      for_each_index_in_parallel(count, threads, [&](std::size_t i) { calls[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << count << " " << threads << " " << i;
    }
  }
}

TEST(ForEachStretchInParallel, CoversEveryIndexOnceInStretchesOfTheSize) {
  for (const std::size_t count : {0u, 1u, 511u, 512u, 1025u}) {
    for (const std::size_t stretch : {0u, 1u, 512u}) {
      std::vector<std::atomic<int>> calls(count);
      for_each_stretch_in_parallel(count, stretch, 4, [&](std::size_t begin, std::size_t end) {
        EXPECT_LT(begin, end);
        // A stretch of 0 is held to the bound for 1, so it must still make progress. 1025 indices
        // at 512 take at least three stretches.
        EXPECT_LE(end - begin, std::max<std::size_t>(stretch, 1));
        for (std::size_t i = begin; i < end; ++i) calls[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << count << " " << stretch << " " << i;
    }
  }
}

TEST(MakeEachInParallel, GivesEachIndexsValueInItsPlace) {
  for (const std::size_t count : {0u, 1u, 1025u}) {
    const auto made = make_each_in_parallel<std::size_t>(count, 100, [](std::size_t i) { return i * i; });
    ASSERT_EQ(made.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(made[i], i * i) << count << " " << i;
  }
}

TEST(ForEachIndexInParallel, WorksOnSeveralThreadsAtOnce) {
  // hardware_concurrency() may return 0 when the number is unknown, and that skips the test too.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
  // Two calls that each wait for the other can only both return when they run side by side.
  std::atomic<int> arrived{0};
  // If both indices ran one after the other, the first would wait forever: the test would hang,
  // not fail.
  for_each_index_in_parallel(2, 2, [&](std::size_t) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 2);
}

TEST(ForEachIndexInParallel, RethrowsTheFirstFailureOnceTheOthersAreDone) {
  std::atomic<int> running{0};
  EXPECT_THROW(for_each_index_in_parallel(100, 4,
                                          [&](std::size_t i) {
                                            // A call that finishes cancels itself out, so only the
                                            // thrower at index 3 leaves its 1 behind.
                                            running.fetch_add(1);
                                            if (i == 3) throw std::runtime_error("bad");
                                            running.fetch_sub(1);
                                          }),
               std::runtime_error);
  // Nothing still runs once the call has returned (the thrower never counted itself out).
  EXPECT_EQ(running.load(), 1);
  // On one thread the order is the indices': those after the failure are skipped.
  int finished = 0;
  EXPECT_THROW(for_each_index_in_parallel(100, 1,
                                          [&](std::size_t i) {
                                            if (i == 3) throw std::runtime_error("bad");
                                            ++finished;
                                          }),
               std::runtime_error);
  // Indices 0, 1 and 2 finished before 3 threw.
  EXPECT_EQ(finished, 3);
}

TEST(RunAlongside, RunsBothAndRethrowsTheMainFailureFirst) {
  int side = 0, main = 0;
  run_alongside([&] { side = 1; }, [&] { main = 2; });
  // 1 + 2: leaving out either function would give another sum.
  EXPECT_EQ(side + main, 3);
  EXPECT_THROW(run_alongside([] { throw std::logic_error("side"); }, [] {}), std::logic_error);
  // Both functions fail here, and the exception's type tells which failure is passed on: that of
  // the second argument.
  EXPECT_THROW(run_alongside([] { throw std::logic_error("side"); }, [] { throw std::runtime_error("main"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace corvanel::base
