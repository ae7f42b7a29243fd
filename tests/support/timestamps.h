#pragma once
// A moment written as the stores write it, in milliseconds since the epoch, for tests that set
// their clocks and due times from readable texts. A text that does not parse is the test's own
// mistake, so it throws.

#include "base/ids.h"

#include <cstdint>
#include <string_view>

namespace corvanel::testing {

inline std::int64_t ms_at(std::string_view timestamp) { return base::parse_iso_timestamp_ms(timestamp).value(); }

}  // namespace corvanel::testing
