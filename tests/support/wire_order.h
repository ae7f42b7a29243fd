#pragma once
// A request body checked as the hosted APIs check it, on each wire; each answers the hosted
// API's own words for the first fault, or nothing. Fake endpoints refuse with 400 what these
// find (support/scripted_provider.h, the e2e fake endpoint).
//
// OpenAI's chat completions refuse a `tool` message that does not answer the assistant message
// right before it (its `tool_calls`), a `tool_calls` message not followed by a `tool` message
// for each call, and a call id over 40 characters. Anthropic's messages refuse a `tool_result`
// block whose `tool_use` is not in the message right before, a `tool_use` not answered in the
// next message, a result after other content there, a `tool_use` id used twice or outside
// `^[a-zA-Z0-9_-]+$`, an empty text block and a message without content. OpenAI's responses
// refuse a `function_call_output` whose `function_call` is not in the input before it, a
// `function_call` that no output answers, and a `call_id` over 64 characters.
//
//   if (auto fault = chat_completions_order_fault(body)) respond(400, *fault);
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace corvanel::testing {

namespace wire_rules {

inline std::string too_long(const std::string& place, const std::string& id, std::size_t most) {
  return "Invalid '" + place + "': string too long. Expected a string with maximum length " + std::to_string(most) +
         ", but got a string with length " + std::to_string(id.size()) + " instead.";
}

inline bool anthropic_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!word) return false;
  }
  return true;
}

// The text blocks of an Anthropic content array (and of its tool results' content) that are empty.
inline bool has_empty_text(const nlohmann::ordered_json& content) {
  if (!content.is_array()) return false;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    const std::string type = block.value("type", "");
    if (type == "text" && (!block.contains("text") || !block["text"].is_string() || block["text"].get<std::string>().empty())) {
      return true;
    }
    if (type == "tool_result" && block.contains("content") && has_empty_text(block["content"])) return true;
  }
  return false;
}

}  // namespace wire_rules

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
  for (std::size_t index = 0; index < messages->size(); ++index) {
    const auto& message = (*messages)[index];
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
      std::size_t at = 0;
      for (const auto& call : message["tool_calls"]) {
        const std::string id = call.value("id", "");
        if (id.size() > 40) {
          return wire_rules::too_long("messages[" + std::to_string(index) + "].tool_calls[" + std::to_string(at) + "].id",
                                      id, 40);
        }
        open.insert(id);
        ++at;
      }
      after_calls = !open.empty();
    }
  }
  return unanswered();
}

inline std::optional<std::string> responses_order_fault(const nlohmann::ordered_json& body) {
  const auto input = body.find("input");
  if (input == body.end() || !input->is_array()) return std::nullopt;
  std::set<std::string> calls;
  std::set<std::string> answered;
  for (std::size_t index = 0; index < input->size(); ++index) {
    const auto& item = (*input)[index];
    if (!item.is_object()) continue;
    const std::string type = item.value("type", "");
    if (type != "function_call" && type != "function_call_output") continue;
    const std::string id = item.value("call_id", "");
    if (id.size() > 64) return wire_rules::too_long("input[" + std::to_string(index) + "].call_id", id, 64);
    if (type == "function_call") {
      calls.insert(id);
    } else if (!calls.contains(id)) {
      return "No tool call found for function call output with call_id " + id + ".";
    } else {
      answered.insert(id);
    }
  }
  for (const auto& id : calls) {
    if (!answered.contains(id)) return "No tool output found for function call " + id + ".";
  }
  return std::nullopt;
}

inline std::optional<std::string> anthropic_order_fault(const nlohmann::ordered_json& body) {
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return std::nullopt;
  std::set<std::string> uses;  // the tool_use ids of the message before
  std::set<std::string> every_use;
  for (std::size_t index = 0; index < messages->size(); ++index) {
    const auto& message = (*messages)[index];
    const std::string at = "messages." + std::to_string(index);
    std::set<std::string> results;
    std::set<std::string> next_uses;
    const bool last = index + 1 == messages->size();
    const bool has_content = message.contains("content") &&
                             ((message["content"].is_array() && !message["content"].empty()) ||
                              (message["content"].is_string() && !message["content"].get<std::string>().empty()));
    if (!has_content && !(last && message.value("role", "") == "assistant")) {
      return at + ": all messages must have non-empty content except for the optional final assistant message";
    }
    if (message.contains("content") && wire_rules::has_empty_text(message["content"])) {
      return std::string("messages: text content blocks must be non-empty");
    }
    std::size_t leading_results = 0;  // the tool_result blocks the message begins with
    if (message.contains("content") && message["content"].is_array()) {
      bool other_before = false;
      for (std::size_t b = 0; b < message["content"].size(); ++b) {
        const auto& block = message["content"][b];
        const std::string type = block.value("type", "");
        const std::string place = at + ".content." + std::to_string(b);
        if (type == "tool_result") {
          const std::string id = block.value("tool_use_id", "");
          if (!wire_rules::anthropic_id(id)) {
            return place + ".tool_result.tool_use_id: String should match pattern '^[a-zA-Z0-9_-]+$'";
          }
          if (!other_before) ++leading_results;
          results.insert(id);
        } else {
          other_before = true;
        }
        if (type == "tool_use") {
          const std::string id = block.value("id", "");
          if (!wire_rules::anthropic_id(id)) return place + ".tool_use.id: String should match pattern '^[a-zA-Z0-9_-]+$'";
          if (!every_use.insert(id).second) return place + ": `tool_use` ids must be unique";
          next_uses.insert(id);
        }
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
    if (leading_results < uses.size()) {
      return at + ": Did not find " + std::to_string(uses.size() - leading_results) +
             " `tool_result` block(s) at the beginning of this message. Messages following `tool_use` blocks must "
             "begin with a matching number of `tool_result` blocks.";
    }
    uses = std::move(next_uses);
  }
  if (!uses.empty()) {
    return "messages: `tool_use` ids were found without `tool_result` blocks immediately after: " + *uses.begin() +
           ". Each `tool_use` block must have a corresponding `tool_result` block in the next message.";
  }
  return std::nullopt;
}

// Two messages of one role in a row, refused as a chat template that checks roles refuses them
// (many local models' templates; hosted APIs join them instead), in the words of the template
// tests/fixtures/chat_templates/alternating_chatml.jinja. Per wire: chat completions'
// "messages" (a `tool` message is a role of its own, the system message is left aside),
// Anthropic's "messages", and the Responses "input" (two message items of one role with no
// other item between them).
inline std::string alternation_words(const std::string& role, std::size_t at) {
  return "Conversation roles must alternate: two " + role + " messages follow each other (messages " +
         std::to_string(at - 1) + " and " + std::to_string(at) + ")";
}

inline std::optional<std::string> alternation_fault_in(const nlohmann::ordered_json& list, bool only_messages) {
  if (!list.is_array()) return std::nullopt;
  std::string previous;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& item = list[i];
    const bool message = !only_messages || item.value("type", "") == "message";
    const std::string role = message ? item.value("role", "") : "";
    if (role == "system" || role == "developer") continue;
    if (!role.empty() && role == previous && role != "tool") return alternation_words(role, i);
    previous = role;
  }
  return std::nullopt;
}

inline std::optional<std::string> chat_completions_alternation_fault(const nlohmann::ordered_json& body) {
  const auto messages = body.find("messages");
  return messages == body.end() ? std::nullopt : alternation_fault_in(*messages, false);
}

inline std::optional<std::string> anthropic_alternation_fault(const nlohmann::ordered_json& body) {
  const auto messages = body.find("messages");
  return messages == body.end() ? std::nullopt : alternation_fault_in(*messages, false);
}

inline std::optional<std::string> responses_alternation_fault(const nlohmann::ordered_json& body) {
  const auto input = body.find("input");
  return input == body.end() ? std::nullopt : alternation_fault_in(*input, true);
}

// The thinking an Anthropic request sends back, checked as the API checks it: every thinking
// and redacted_thinking block is one the API gave, unchanged (`genuine` judges a block: its text
// under its signature, or its data); and with a thinking budget ("thinking" of type "enabled"),
// a request that continues a tool loop (its last message holds a tool_result) has the loop's
// first assistant message, the first after the last user message without tool results, start
// with a thinking or redacted_thinking block. The API's own words for the first fault, or
// nothing. `opening_required` false leaves the opening unchecked (a fake whose model gave no
// thinking).
inline std::optional<std::string> anthropic_thinking_fault(
    const nlohmann::ordered_json& body, const std::function<bool(const nlohmann::ordered_json& block)>& genuine,
    bool opening_required = true) {
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return std::nullopt;
  auto holds_results = [](const nlohmann::ordered_json& message) {
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return false;
    for (const auto& block : *content) {
      if (block.value("type", "") == "tool_result") return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const auto& content = (*messages)[i].value("content", nlohmann::ordered_json::array());
    if (!content.is_array()) continue;
    for (std::size_t j = 0; j < content.size(); ++j) {
      const std::string type = content[j].value("type", "");
      if ((type == "thinking" || type == "redacted_thinking") && !genuine(content[j])) {
        return "messages." + std::to_string(i) + ".content." + std::to_string(j) + ": Invalid `" +
               (type == "thinking" ? "signature" : "data") + "` in `" + type + "` block";
      }
    }
  }
  const auto thinking = body.find("thinking");
  if (!opening_required || thinking == body.end() || !thinking->is_object() || thinking->value("type", "") != "enabled") return std::nullopt;
  if (messages->empty() || messages->back().value("role", "") != "user" || !holds_results(messages->back())) {
    return std::nullopt;
  }
  std::optional<std::size_t> first_reply;
  for (std::size_t i = messages->size(); i-- > 0;) {
    const auto& message = (*messages)[i];
    if (message.value("role", "") == "assistant") first_reply = i;
    else if (!holds_results(message)) break;
  }
  if (!first_reply) return std::nullopt;
  const auto& content = (*messages)[*first_reply].value("content", nlohmann::ordered_json::array());
  const std::string found = content.is_array() && !content.empty() ? content[0].value("type", "") : "nothing";
  if (found == "thinking" || found == "redacted_thinking") return std::nullopt;
  return "messages." + std::to_string(*first_reply) + ".content.0.type: Expected `thinking` or `redacted_thinking`, "
         "but found `" + found + "`. When `thinking` is enabled, a final `assistant` message must start with a thinking "
         "block (preceeding the lastmost set of `tool_use` and `tool_result` blocks). We recommend you include thinking "
         "blocks from previous turns. To avoid this requirement, disable `thinking`.";
}

}  // namespace corvanel::testing
