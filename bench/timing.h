#pragma once
// The per-call time of a callable: warmed up for 0.7 s, then the best of five rounds that
// each make a fifth of the warm-up's calls, so a busy machine's stalls count least.
#include <algorithm>
#include <chrono>
#include <functional>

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

}  // namespace corvanel::bench
