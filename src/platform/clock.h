#pragma once
// The wall clock as milliseconds since the Unix epoch (UTC). A clock before 1970 reads 0.
// Tests can install a fixed reading.
#include <cstdint>
#include <functional>

namespace corvanel::platform {

std::uint64_t unix_millis_now();
// The same reading as the signed milliseconds the stored timestamps count in (saturating).
std::int64_t unix_millis_now_signed();

// A clock reading (seconds and nanoseconds since the epoch) as milliseconds: before 1970 reads
// 0, the sub-millisecond part is truncated and a value past the 64-bit range saturates.
std::uint64_t unix_millis_from(std::int64_t seconds, std::int64_t nanoseconds);

// Replaces the clock for tests; an empty function restores the system clock.
void set_clock_for_testing(std::function<std::uint64_t()> clock);

}  // namespace corvanel::platform
