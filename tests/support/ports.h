#pragma once
// A loopback TCP port that was free a moment ago, for servers that take a fixed port (tests
// run in parallel, so none may use a well-known one).
#include <cstdint>

namespace corvanel::testing {

std::uint16_t free_loopback_port();

}  // namespace corvanel::testing
