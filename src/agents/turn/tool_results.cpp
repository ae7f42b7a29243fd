/*
 * Builds the answers that go back to a model for its tool calls and picks those calls out of a
 * reply. Each answer carries the id and name of its call, which is how the two are matched in the
 * conversation.
 */
#include "agents/turn/tool_results.h"

namespace corvanel::agents::turn {

engine::ToolResultPart text_result(const engine::ToolCallPart& call, std::string text, bool is_error) {
  return engine::ToolResultPart{call.id, call.name, {engine::ToolResultText{std::move(text)}}, is_error};
}

engine::ToolResultPart output_result(const engine::ToolCallPart& call, corvanel::tools::ToolOutput output) {
  engine::ToolResultPart result{call.id, call.name, {}, output.is_error};
  for (auto& part : output.content) {
    if (auto* text = std::get_if<corvanel::tools::TextContent>(&part)) {
      result.content.emplace_back(engine::ToolResultText{std::move(text->text)});
    } else {
      // std::get throws for anything but an image, so a further kind of content part would need
      // its own branch.
      auto& image = std::get<corvanel::tools::ImagePart>(part);
      result.content.emplace_back(engine::ToolResultImage{std::move(image.media_type), std::move(image.data_base64)});
    }
  }
  return result;
}

engine::ToolResultPart not_run_result(const engine::ToolCallPart& call) {
  // Flagged as an error so that the model does not take the notice for the tool's output.
  return text_result(call, std::string(kCallNotRun), true);
}

std::vector<engine::ToolCallPart> tool_calls_in(const std::vector<engine::EnginePart>& parts) {
  std::vector<engine::ToolCallPart> calls;
  for (const auto& part : parts) {
    if (const auto* call = std::get_if<engine::ToolCallPart>(&part)) calls.push_back(*call);
  }
  return calls;
}

}  // namespace corvanel::agents::turn
