#pragma once
// The activity text a background job shows while its sub-agent calls a tool: a short,
// lower-case label made from the tool's name and the call's arguments ("fetching example.org",
// "searching \"enzymes\""). A fetched address is shown by its host alone, never with a
// user-info part. Never fails and never shortens.
#include "base/json.h"

#include <string>
#include <string_view>

namespace corvanel::agents::jobs {

std::string tool_progress_label(std::string_view tool_name, const Json& arguments);

}  // namespace corvanel::agents::jobs
