/*
 * Threads draw indices from one shared atomic counter, so one that gets quick work takes more of
 * it. The caller runs the same loop as its helpers, so the work is done even if no thread starts.
 * Exceptions are held until the helpers are joined, because those refer to locals of the call.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvanel::base {

void for_each_index_in_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t used = std::min({count, static_cast<std::size_t>(std::max(1u, threads)), cores});
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto take_work = [&] {
    // Relaxed order is enough: fetch_add alone makes each index unique, and the joins publish the
    // results.
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        // Later draws now fail the test against count; calls already running finish.
        next.store(count, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::jthread> helpers;
  // With count 0, used is 0 and used - 1 would wrap round.
  helpers.reserve(used > 0 ? used - 1 : 0);
  for (std::size_t t = 1; t < used; ++t) {
    try {
      helpers.emplace_back(take_work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones started, and the caller's, do the rest
    }
  }
  take_work();
  // Must precede the read of failure, which takes no lock.
  helpers.clear();  // joins
  if (failure) std::rethrow_exception(failure);
}

void for_each_stretch_in_parallel(std::size_t count, std::size_t stretch, unsigned threads,
                                  const std::function<void(std::size_t begin, std::size_t end)>& work) {
  stretch = std::max<std::size_t>(stretch, 1);
  // Rounds up: count 10 in stretches of 4 gives 3 calls, [0,4), [4,8) and [8,10).
  for_each_index_in_parallel((count + stretch - 1) / stretch, threads, [&](std::size_t i) {
    work(i * stretch, std::min(count, (i + 1) * stretch));
  });
}

void run_alongside(const std::function<void()>& side, const std::function<void()>& main) {
  std::exception_ptr side_failure;
  std::exception_ptr main_failure;
  const auto run_side = [&] {
    try {
      side();
    } catch (...) {
      side_failure = std::current_exception();
    }
  };
  std::jthread helper;
  try {
    helper = std::jthread(run_side);
  } catch (const std::system_error&) {
    // No thread to be had: the side's work waits for the main's.
  }
  try {
    main();
  } catch (...) {
    main_failure = std::current_exception();
  }
  // Without a helper, side runs here even when main threw.
  if (helper.joinable()) helper.join(); else run_side();
  if (main_failure) std::rethrow_exception(main_failure);
  if (side_failure) std::rethrow_exception(side_failure);
}

}  // namespace corvanel::base
