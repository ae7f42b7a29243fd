#include "support/skip_unless_ci.h"

#include <cstdlib>
#include <string_view>

namespace corvanel::testing {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "false" && value != "0";
}

}  // namespace corvanel::testing
