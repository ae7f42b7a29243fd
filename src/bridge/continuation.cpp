/*
 * Decides whether a new request can be answered by a program that is still waiting on tool calls.
 * check_session_continuation compares the launch spec, then the held transcript message by
 * message, and then matches the remaining tool results against the pending calls. One mismatch
 * gives nullopt, and no partial result is handed out. answered_tool_call_ids works from the
 * request alone and collects the ids found at its end.
 */
#include "bridge/continuation.h"

#include "bridge/tool_batch.h"

#include <algorithm>
#include <set>

namespace corvanel::bridge {
namespace {

// The check for no parts matters because all_of is true on an empty range, which would let an
// empty user message pass as tool results.
bool only_tool_results(const engine::EngineMessage& message) {
  return message.role == engine::MessageRole::user && !message.parts.empty() &&
         std::all_of(message.parts.begin(), message.parts.end(),
                     [](const engine::EnginePart& part) { return std::holds_alternative<engine::ToolResultPart>(part); });
}

bool result_items_equal(const std::vector<engine::ToolResultItem>& a, const std::vector<engine::ToolResultItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing the alternatives first guarantees that the std::get calls on b below cannot throw.
    if (a[i].index() != b[i].index()) return false;
    if (const auto* text = std::get_if<engine::ToolResultText>(&a[i])) {
      if (text->text != std::get<engine::ToolResultText>(b[i]).text) return false;
    } else {
      const auto& x = std::get<engine::ToolResultImage>(a[i]);
      const auto& y = std::get<engine::ToolResultImage>(b[i]);
      if (x.media_type != y.media_type || x.data != y.data) return false;
    }
  }
  return true;
}

// After the index check both parts hold the same alternative. The four ifs handle text, thinking,
// image and tool call, so the code after them can take a tool result for granted.
bool parts_equal(const engine::EnginePart& a, const engine::EnginePart& b) {
  if (a.index() != b.index()) return false;
  if (const auto* text = std::get_if<engine::TextPart>(&a)) return text->text == std::get<engine::TextPart>(b).text;
  if (const auto* thinking = std::get_if<engine::ThinkingPart>(&a)) {
    return thinking->text == std::get<engine::ThinkingPart>(b).text;
  }
  if (const auto* image = std::get_if<engine::ImagePart>(&a)) {
    const auto& other = std::get<engine::ImagePart>(b);
    return image->media_type == other.media_type && image->data == other.data;
  }
  if (const auto* call = std::get_if<engine::ToolCallPart>(&a)) {
    const auto& other = std::get<engine::ToolCallPart>(b);
    return call->id == other.id && call->name == other.name && tool_json_equal(call->arguments, other.arguments);
  }
  const auto& result = std::get<engine::ToolResultPart>(a);
  const auto& other = std::get<engine::ToolResultPart>(b);
  return result.is_error == other.is_error && result.tool_call_id == other.tool_call_id &&
         result.tool_name == other.tool_name && result_items_equal(result.content, other.content);
}

}  // namespace

// Walks backwards over messages but forwards within each one: trailing messages with results {A,
// B} and then {C} give C, A, B.
std::optional<std::vector<std::string>> answered_tool_call_ids(const std::vector<engine::EngineMessage>& messages) {
  std::vector<std::string> ids;
  for (auto message = messages.rbegin(); message != messages.rend() && only_tool_results(*message); ++message) {
    for (const engine::EnginePart& part : message->parts) ids.push_back(std::get<engine::ToolResultPart>(part).tool_call_id);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

bool messages_equal(const engine::EngineMessage& a, const engine::EngineMessage& b) {
  if (a.role != b.role || a.parts.size() != b.parts.size()) return false;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    if (!parts_equal(a.parts[i], b.parts[i])) return false;
  }
  return true;
}

std::optional<std::vector<CollectedResult>> check_session_continuation(
    const HeldState& held, const CliLaunchSpec& spec, const std::vector<engine::EngineMessage>& messages) {
  if (!(held.spec == spec)) return std::nullopt;
  const std::size_t seen = held.transcript.size();
  // At least one message must follow the transcript, since without it there is no result to
  // deliver.
  if (seen >= messages.size()) return std::nullopt;
  for (std::size_t i = 0; i < seen; ++i) {
    if (!messages_equal(held.transcript[i], messages[i])) return std::nullopt;
  }
  std::vector<CollectedResult> results;
  std::set<std::string, std::less<>> answered;
  for (std::size_t i = seen; i < messages.size(); ++i) {
    if (!only_tool_results(messages[i])) return std::nullopt;
    for (const engine::EnginePart& part : messages[i].parts) {
      const auto& result = std::get<engine::ToolResultPart>(part);
      const bool pending = std::any_of(held.pending_calls.begin(), held.pending_calls.end(), [&](const auto& call) {
        return call.first == result.tool_call_id && call.second == result.tool_name;
      });
      // Id and tool name must both match a pending call, and the failed insert catches an id that
      // is answered twice.
      if (!pending || !answered.insert(result.tool_call_id).second) return std::nullopt;
      results.push_back(CollectedResult{result.tool_call_id, result.content, result.is_error});
    }
  }
  // Each result matched a pending call and no id came twice, so equal counts mean that none is
  // left waiting. With t1 and t2 pending, a request answering just t1 stops here with 1 against 2.
  if (results.size() != held.pending_calls.size()) return std::nullopt;
  return results;
}

}  // namespace corvanel::bridge
