#pragma once
// Reading a reasoning effort from the text the model settings store. Only the exact lower-case
// names are levels ("High", " high" and "" are not); an unset level is the absence of a
// ThinkingLevel, never an eighth level.
//
//   thinking_level_from_text("xhigh")              -> xhigh
//   thinking_level_from_json(Json{{"max", nullptr}}) -> max (the one-member map form)
#include "base/json.h"
#include "store/thinking_level.h"

#include <expected>
#include <string>
#include <string_view>

namespace corvanel::agents::tools {

using store::ThinkingLevel;

// The error: "unknown variant `{text}`, expected one of `off`, `minimal`, ..., `max`".
std::expected<ThinkingLevel, std::string> thinking_level_from_text(std::string_view text);
// A string, or an object with exactly one member whose key names the level and whose value is
// null; anything else is an error text ("invalid type: ..., expected string or map", ...).
std::expected<ThinkingLevel, std::string> thinking_level_from_json(const Json& value);

}  // namespace corvanel::agents::tools
