#pragma once
// Small pieces of the input schemas of the teaching tools, for the property objects that
// `tool_input_schema` wraps.
#include "base/json.h"

#include <string_view>

namespace corvanel::agents::tools {

// {"type": type, "description": description}; no description when it is empty.
Json property_schema(std::string_view type, std::string_view description = {});

}  // namespace corvanel::agents::tools
