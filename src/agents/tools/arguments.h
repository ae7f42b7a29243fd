#pragma once
// Reading the argument object of a tool call the way the teaching tools' own checks do.
#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::agents::tools {

// The member's text with Unicode white space trimmed from both ends; none when the arguments
// are not an object or the member is missing or not a text.
std::optional<std::string> trimmed_argument(const Json& arguments, std::string_view key);
// The member, or none when the arguments are not an object or it is missing.
const Json* argument(const Json& arguments, std::string_view key);

}  // namespace corvanel::agents::tools
