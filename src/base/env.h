#pragma once
// Environment variables read as text: a variable whose value is not valid UTF-8 counts as
// unset, the rule for every CORVANEL_* variable and NO_COLOR.
#include <optional>
#include <string>

namespace corvanel::base {

std::optional<std::string> env_text(const char* name);

}  // namespace corvanel::base
