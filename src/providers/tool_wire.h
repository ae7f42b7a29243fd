#pragma once
// Tool definitions on the three provider wires. Names, descriptions and schemas are copied
// unchanged; only the Responses wire groups the tools under one namespace object and strips
// that namespace from the names of returned calls.
#include "base/json.h"
#include "engine/engine.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers {

inline constexpr std::string_view kToolNamespace = "Corvanel";

Json encode_tools_anthropic(const std::vector<engine::ToolDefinition>& tools);
Json encode_tools_chat_completions(const std::vector<engine::ToolDefinition>& tools);
Json encode_tools_responses(const std::vector<engine::ToolDefinition>& tools);
// The Responses tool list: one namespace object holding the encoded tools.
Json responses_tool_namespace(const std::vector<engine::ToolDefinition>& tools);
// The name of a returned Responses call, with our namespace prefix removed.
std::string strip_tool_namespace(std::string_view name, const Json* namespace_member);

}  // namespace corvanel::providers
