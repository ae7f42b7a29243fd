#pragma once
// A chat's transcript: each element is a known message chosen by its "role" or any other JSON
// kept unchanged (`RawJson`); the content of assistant and tool-result messages is a list of
// blocks, likewise known by "type" or raw. Known records keep unnamed keys in `extra`.
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::store::session {

// A transcript element or block this build does not read as a known record.
struct RawJson {
  Json value;
};

struct TextBlock {
  std::string text;
  Json extra = Json::object();
};

// The reasoning text sits under "text", as in a text block.
struct ThinkingBlock {
  std::string text;
  Json extra = Json::object();
};

struct ToolCallBlock {
  std::string id;
  std::string name;
  Json arguments;  // as stored; null when absent
  Json extra = Json::object();
};

using Block = std::variant<TextBlock, ThinkingBlock, ToolCallBlock, RawJson>;

struct UserMessage {
  std::string id;
  std::string content;
  std::optional<std::string> timestamp;
  Json extra = Json::object();  // e.g. "intent", "attachmentIds", "quote"
};

struct AssistantMessage {
  std::string id;
  std::vector<Block> content;
  std::optional<std::string> timestamp;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<Json> usage;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> context_window;
  Json extra = Json::object();
};

struct ToolResultMessage {
  std::string id;
  std::string tool_call_id;
  std::string tool_name;
  std::vector<Block> content;
  std::optional<Json> details;
  bool is_error = false;
  std::optional<std::string> timestamp;
  Json extra = Json::object();
};

// A marker the system places in the transcript (role "custom").
struct MarkerMessage {
  std::string id;
  std::string custom_type;
  std::string content;
  bool display = false;
  std::optional<Json> details;
  std::optional<std::string> timestamp;
  Json extra = Json::object();
};

using StoredMessage = std::variant<UserMessage, AssistantMessage, ToolResultMessage, MarkerMessage, RawJson>;

}  // namespace corvanel::store::session
