#pragma once
// Replies and readers for the sub-agent tests on the scripted engine: a model step that asks
// for tools, a failed call, and the tool results a later request carries.
#include "base/json.h"
#include "engine/engine.h"

#include <string>
#include <variant>
#include <vector>

namespace corvanel::agents::subagents::testing {

inline engine::ToolCallPart tool_call(std::string id, std::string name, Json arguments = Json::object()) {
  return engine::ToolCallPart{std::move(id), std::move(name), std::move(arguments)};
}

// A step that ends with `reason`: the text (when not empty) followed by the calls.
inline engine::EngineEvent step(std::vector<engine::ToolCallPart> calls, std::string text = "",
                                engine::StopReason reason = engine::StopReason::tool_use,
                                engine::EngineUsage usage = {10, 5, 1, 2}) {
  engine::EngineReply reply;
  reply.usage = usage;
  if (!text.empty()) reply.parts.emplace_back(engine::TextPart{std::move(text)});
  for (auto& call : calls) reply.parts.emplace_back(std::move(call));
  reply.stop_reason = reason;
  return engine::EngineEvent{engine::Done{std::move(reply), reason}};
}

inline engine::EngineEvent failed_call(std::string message, engine::EngineErrorKind kind,
                                       engine::EngineUsage usage = {7, 0, 0, 0}) {
  engine::EngineReply reply;
  reply.usage = usage;
  return engine::EngineEvent{engine::Failed{std::move(reply), engine::EngineError{std::move(message), kind}}};
}

// One tool result as the model reads it: "{id} {name}: {text}", "error" before ":" when flagged.
inline std::string result_line(const engine::ToolResultPart& result) {
  std::string line = result.tool_call_id + " " + result.tool_name + (result.is_error ? " error: " : ": ");
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<engine::ToolResultText>(&item)) line += text->text;
  }
  return line;
}

// The results of the last message of a request (the answer to the model's previous step).
inline std::vector<std::string> last_results(const engine::EngineRequest& request) {
  std::vector<std::string> lines;
  for (const auto& part : request.messages.back().parts) {
    if (const auto* result = std::get_if<engine::ToolResultPart>(&part)) lines.push_back(result_line(*result));
  }
  return lines;
}

}  // namespace corvanel::agents::subagents::testing
