#pragma once
// Tool results as a model conversation carries them, shared by the loops that answer a
// model's tool calls themselves (extraction, the background jobs' sub-agents).
//
//   for (const ToolCallPart& call : tool_calls_in(reply.parts)) results.parts.push_back(not_run_result(call));
#include "engine/engine.h"
#include "tools/registry.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::turn {

// What a tool call of a response that did not stop for tool use gets: an answer, so that every
// call of the conversation has its result when the next request goes out (some wires refuse a
// call without one), but the call is not run.
inline constexpr std::string_view kCallNotRun =
    "This call was not run: the response did not stop for tool use. Make the call again.";

engine::ToolResultPart text_result(const engine::ToolCallPart& call, std::string text, bool is_error);
engine::ToolResultPart output_result(const engine::ToolCallPart& call, corvanel::tools::ToolOutput output);
engine::ToolResultPart not_run_result(const engine::ToolCallPart& call);
// The tool calls among a reply's parts, in order.
std::vector<engine::ToolCallPart> tool_calls_in(const std::vector<engine::EnginePart>& parts);

}  // namespace corvanel::agents::turn
