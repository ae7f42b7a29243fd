#pragma once
// Blocking work split over a few threads of its own for the length of one call: for a reader
// that waits on many independent files (the sessions a document quotes) or on two large ones
// at once. Each call starts its threads and joins them before it returns, so nothing outlives
// the data the work refers to.
#include <cstddef>
#include <functional>
#include <vector>

namespace corvanel::base {

// How many threads the callers below ask for, their own among them: enough to overlap the waits
// on memory and disk of one learner's request, little enough to leave the machine to others.
inline constexpr unsigned kParallelThreads = 4;

// Calls work(i) once for each i below `count`, on up to `threads` threads counting the
// caller's own (fewer when the machine has fewer cores or there is less work), in no set
// order, and returns when every call has returned. The first exception a call throws is
// rethrown here once the others are done; the indices not yet taken are then skipped.
void for_each_index_in_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

// for_each_index_in_parallel over stretches of `stretch` indices (the last may be shorter):
// work(begin, end) for each, for work too small an index at a time to share out one by one.
void for_each_stretch_in_parallel(std::size_t count, std::size_t stretch, unsigned threads,
                                  const std::function<void(std::size_t begin, std::size_t end)>& work);

// One value for each index below `count`, in index order: make(i), made a stretch at a time on
// up to kParallelThreads threads (for_each_stretch_in_parallel), for a list each of whose
// values depends only on its own inputs.
template <class T, class Make>
std::vector<T> make_each_in_parallel(std::size_t count, std::size_t stretch, const Make& make) {
  std::vector<T> made(count);
  for_each_stretch_in_parallel(count, stretch, kParallelThreads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) made[i] = make(i);
  });
  return made;
}

// Runs `side` on a thread of its own while the caller runs `main`; returns when both have.
// An exception from either is rethrown (main's first) once both are done.
void run_alongside(const std::function<void()>& side, const std::function<void()>& main);

}  // namespace corvanel::base
