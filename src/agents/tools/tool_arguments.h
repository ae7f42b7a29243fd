#pragma once
// What every caller of a tool does with a call's arguments before the tool runs: repair them
// against the tool's input schema, check them against it, and either hand the repaired
// arguments to the tool or answer the model every problem at once.
//
//   auto arguments = prepare_tool_arguments(*tool, std::move(call.arguments));
//   if (!arguments) -> record arguments.error() as the call's result; the tool is not called
//   else            -> co_await tool->call(std::move(*arguments), cancel)
#include "base/json.h"
#include "tools/registry.h"

#include <expected>

namespace corvanel::agents::tools {

// The repaired arguments, or the "Invalid tool input for tool {name}: ..." error output; a
// schema the validator cannot read refuses every call with "tool schema failed to compile: ...".
std::expected<Json, corvanel::tools::ToolOutput> prepare_tool_arguments(const corvanel::tools::AgentTool& tool, Json arguments);

}  // namespace corvanel::agents::tools
