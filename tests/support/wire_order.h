#pragma once
// The order of tool calls and their results in a request body, checked as hosted APIs check
// it: OpenAI's chat completions refuse a `tool` message that does not answer the assistant
// message right before it (its `tool_calls`), and a `tool_calls` message not followed by a
// `tool` message for each call; Anthropic's messages refuse a `tool_result` block whose
// `tool_use` is not in the message right before, and a `tool_use` not answered in the next
// message. Each answers the hosted API's own words for the first fault, or nothing.
//
//   if (auto fault = chat_completions_order_fault(body)) respond(400, *fault);
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace corvanel::testing {

inline std::optional<std::string> chat_completions_order_fault(const nlohmann::ordered_json& body) {
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return std::nullopt;
  std::set<std::string> open;  // the calls of the assistant message the tool messages now follow
  bool after_calls = false;
  auto unanswered = [&]() -> std::optional<std::string> {
    if (open.empty()) return std::nullopt;
    std::string ids;
    for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
    return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
           "'tool_call_id'. The following tool_call_ids did not have response messages: " + ids;
  };
  for (const auto& message : *messages) {
    const std::string role = message.value("role", "");
    if (role == "tool") {
      const std::string id = message.value("tool_call_id", "");
      if (!after_calls || open.erase(id) == 0) {
        return std::string("Invalid parameter: messages with role 'tool' must be a response to a preceeding message "
                           "with 'tool_calls'.");
      }
      continue;
    }
    if (auto fault = unanswered()) return fault;
    after_calls = false;
    if (role == "assistant" && message.contains("tool_calls") && message["tool_calls"].is_array()) {
      for (const auto& call : message["tool_calls"]) open.insert(call.value("id", ""));
      after_calls = !open.empty();
    }
  }
  return unanswered();
}

inline std::optional<std::string> anthropic_order_fault(const nlohmann::ordered_json& body) {
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return std::nullopt;
  std::set<std::string> uses;  // the tool_use ids of the message before
  for (const auto& message : *messages) {
    std::set<std::string> results;
    std::set<std::string> next_uses;
    if (message.contains("content") && message["content"].is_array()) {
      for (const auto& block : message["content"]) {
        const std::string type = block.value("type", "");
        if (type == "tool_result") results.insert(block.value("tool_use_id", ""));
        if (type == "tool_use") next_uses.insert(block.value("id", ""));
      }
    }
    for (const auto& id : results) {
      if (!uses.contains(id)) {
        return "messages: unexpected `tool_use_id` found in `tool_result` blocks: " + id +
               ". Each `tool_result` block must have a corresponding `tool_use` block in the previous message.";
      }
    }
    for (const auto& id : uses) {
      if (!results.contains(id)) {
        return "messages: `tool_use` ids were found without `tool_result` blocks immediately after: " + id +
               ". Each `tool_use` block must have a corresponding `tool_result` block in the next message.";
      }
    }
    uses = std::move(next_uses);
  }
  if (!uses.empty()) {
    return "messages: `tool_use` ids were found without `tool_result` blocks immediately after: " + *uses.begin() +
           ". Each `tool_use` block must have a corresponding `tool_result` block in the next message.";
  }
  return std::nullopt;
}

}  // namespace corvanel::testing
