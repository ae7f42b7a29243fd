#pragma once
// The launch token the route tests start their core with and send as the bearer.

#include <string>

namespace corvanel::testing {

inline const std::string kLaunch(64, 'e');

}  // namespace corvanel::testing
