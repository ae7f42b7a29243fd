#pragma once
// Tool definitions on the three provider wires, and the content item they share. Names,
// descriptions and schemas are copied unchanged; only the Responses wire groups the tools under
// one namespace object and strips that namespace from the names of returned calls.
#include "base/json.h"
#include "engine/engine.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::providers {

inline constexpr std::string_view kToolNamespace = "Corvanel";

// Each wire's tool list, as the token calls of a writer (base/json_write.h: JsonTextWriter
// writes a request body's text with them, JsonValueWriter the Json below), so that each shape is
// given once.
// {"type": type, key: text}: a content item ({"type": "text", "text": ...} on the Anthropic and
// chat-completions wires, "input_text" and the like on the Responses wire).
template <class Writer>
void write_typed_text(Writer& w, std::string_view type, std::string_view key, std::string_view text) {
  w.begin_object();
  w.key("type");
  w.string(type);
  w.key(key);
  w.string(text);
  w.end_object();
}

// A tool's name, description and schema, the schema under the wire's own key.
template <class Writer>
void write_tool_fields(Writer& w, const engine::ToolDefinition& tool, std::string_view schema_key) {
  w.key("name");
  w.string(tool.name);
  w.key("description");
  w.string(tool.description);
  w.key(schema_key);
  w.value(tool.input_schema);
}

template <class Writer>
void write_tools_anthropic(Writer& w, const std::vector<engine::ToolDefinition>& tools) {
  w.begin_array();
  for (const auto& tool : tools) {
    w.begin_object();
    write_tool_fields(w, tool, "input_schema");
    w.end_object();
  }
  w.end_array();
}

template <class Writer>
void write_tools_chat_completions(Writer& w, const std::vector<engine::ToolDefinition>& tools) {
  w.begin_array();
  for (const auto& tool : tools) {
    w.begin_object();
    w.key("type");
    w.string("function");
    w.key("function");
    w.begin_object();
    write_tool_fields(w, tool, "parameters");
    w.end_object();
    w.end_object();
  }
  w.end_array();
}

template <class Writer>
void write_tools_responses(Writer& w, const std::vector<engine::ToolDefinition>& tools) {
  w.begin_array();
  for (const auto& tool : tools) {
    w.begin_object();
    w.key("type");
    w.string("function");
    write_tool_fields(w, tool, "parameters");
    w.end_object();
  }
  w.end_array();
}

// The Responses tool list: one namespace object holding the tools.
template <class Writer>
void write_responses_tool_namespace(Writer& w, const std::vector<engine::ToolDefinition>& tools) {
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("namespace");
  w.key("name");
  w.string(kToolNamespace);
  w.key("description");
  w.string("Tools in the Corvanel namespace.");
  w.key("tools");
  write_tools_responses(w, tools);
  w.end_object();
  w.end_array();
}

// The tool-call ids a wire accepts: the Anthropic API letters, digits, `_` and `-` only; OpenAI's
// chat completions at most 40 characters, the Responses API at most 64. A chat keeps the ids its
// calls were made with (another wire's, such as "functions.lookup:0"), so each request sends them
// fitted to its own wire.
struct CallIdRule {
  std::size_t max_bytes = 0;  // 0: no bound
  bool word_characters_only = false;
};
inline constexpr CallIdRule kAnthropicCallIds{0, true};
inline constexpr CallIdRule kChatCompletionsCallIds{40, false};
inline constexpr CallIdRule kResponsesCallIds{64, false};

// The ids one request sends: an id that fits the rule goes as it is; one that does not goes as
// its fitting characters and a digest of it, the same for a call and its result, and distinct
// from every other id of the request. Nothing is stored: the record keeps its own ids.
class WireCallIds {
 public:
  WireCallIds(const std::vector<engine::EngineMessage>& messages, CallIdRule rule);
  const std::string& operator()(const std::string& id) const {
    if (changed_.empty()) return id;
    const auto found = changed_.find(id);
    return found == changed_.end() ? id : found->second;
  }

 private:
  std::unordered_map<std::string, std::string> changed_;
};

Json encode_tools_anthropic(const std::vector<engine::ToolDefinition>& tools);
Json encode_tools_chat_completions(const std::vector<engine::ToolDefinition>& tools);
Json encode_tools_responses(const std::vector<engine::ToolDefinition>& tools);
// The Responses tool list: one namespace object holding the encoded tools.
Json responses_tool_namespace(const std::vector<engine::ToolDefinition>& tools);
// The name of a returned Responses call, with our namespace prefix removed.
std::string strip_tool_namespace(std::string_view name, const Json* namespace_member);

}  // namespace corvanel::providers
