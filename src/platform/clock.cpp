/*
 * Readings come from CLOCK_REALTIME by way of unix_millis_from, unless a test has installed a
 * function. The atomic flag spares ordinary readings the mutex, while the function itself is
 * touched only under it. The signed reading is the unsigned one, capped at the signed maximum.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

namespace corvanel::platform {
namespace {

std::mutex override_mutex;
std::function<std::uint64_t()> override_clock;
std::atomic<bool> overridden = false;

std::uint64_t system_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return unix_millis_from(ts.tv_sec, ts.tv_nsec);
}

}  // namespace

std::uint64_t unix_millis_from(std::int64_t seconds, std::int64_t nanoseconds) {
  // timespec keeps 0 <= tv_nsec < 1e9 even before the epoch, so a negative second is before it.
  if (seconds < 0) return 0;
  auto secs = static_cast<std::uint64_t>(seconds);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (secs > max / 1000) return max;
  std::uint64_t ms = secs * 1000;
  auto frac = static_cast<std::uint64_t>(nanoseconds) / 1'000'000;  // truncated, never rounded
  // Compares before adding, so the sum cannot wrap: with secs at max / 1000, ms ends in 551000 and
  // max in 551615, so a frac of 615 still fits and 616 saturates.
  return ms > max - frac ? max : ms + frac;
}

std::uint64_t unix_millis_now() {
  if (overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(override_mutex);
    // Tested again under the lock, as the function may have been cleared since the flag was read.
    // It runs with the mutex held, so it must not call back into this clock.
    if (override_clock) return override_clock();
  }
  return system_millis();
}

std::int64_t unix_millis_now_signed() {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(unix_millis_now(), std::numeric_limits<std::int64_t>::max()));
}

void set_clock_for_testing(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(override_mutex);
  override_clock = std::move(clock);
  overridden.store(static_cast<bool>(override_clock), std::memory_order_release);
}

}  // namespace corvanel::platform
