#pragma once
// The wall clock as milliseconds since the Unix epoch (UTC). A clock before 1970 reads 0.
// Tests can install a fixed reading.
#include <cstdint>
#include <functional>

namespace corvanel::platform {

std::uint64_t unix_millis_now();

// Replaces the clock for tests; an empty function restores the system clock.
void set_clock_for_testing(std::function<std::uint64_t()> clock);

}  // namespace corvanel::platform
