#pragma once
// Calls a tool as the turn's runner does (the call's computation driven to its end on a
// runtime) and renders its reply as the recorded tool output; and the small helpers the tool
// tests share.
#include "base/async/runtime.h"
#include "tools/registry.h"

#include <string>

namespace corvanel::agents::tools::testing {

inline corvanel::tools::ToolOutput run_tool(const corvanel::tools::AgentTool& tool, Json arguments,
                                            base::CancelSignal cancel = {}) {
  static base::Runtime runtime{1, 1};
  return corvanel::tools::tool_result_output(runtime.block_on(tool.call(std::move(arguments), std::move(cancel))));
}

// A JSON value from its text, for the arguments and schemas the cases write inline.
inline Json j(const char* text) { return Json::parse(text); }

inline std::string output_text(const corvanel::tools::ToolOutput& output) {
  std::string text;
  for (const auto& part : output.content) {
    if (auto* t = std::get_if<corvanel::tools::TextContent>(&part)) text += t->text;
  }
  return text;
}

}  // namespace corvanel::agents::tools::testing
