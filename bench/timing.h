#pragma once
// The per-call time of a callable: warmed up for 0.7 s, then the best of five rounds that
// each make a fifth of the warm-up's calls, so a busy machine's stalls count least.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace corvanel::bench {

template <class F>
double seconds_per_call(F&& f) {
  using Clock = std::chrono::steady_clock;
  int n = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(700)) {
    f();
    ++n;
  }
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    const int calls = std::max(1, n / 5);
    for (int k = 0; k < calls; ++k) f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / calls);
  }
  return best;
}

// The shortest of `rounds` runs of one long piece of work, in seconds.
inline double best_of(int rounds, const std::function<void()>& work) {
  using Clock = std::chrono::steady_clock;
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// The median time of `calls` calls, in milliseconds: for work whose every call pays the same
// outside cost (a child process, a request), where the best call would flatter it.
template <class F>
double median_ms(int calls, F&& f) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

}  // namespace corvanel::bench
