#pragma once
// Tool definitions on the three provider wires, and the content item they share. Names,
// descriptions and schemas are copied unchanged; only the Responses wire groups the tools under
// one namespace object and strips that namespace from the names of returned calls.
#include "base/json.h"
#include "engine/engine.h"

#include <string>
#include <string_view>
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

Json encode_tools_anthropic(const std::vector<engine::ToolDefinition>& tools);
Json encode_tools_chat_completions(const std::vector<engine::ToolDefinition>& tools);
Json encode_tools_responses(const std::vector<engine::ToolDefinition>& tools);
// The Responses tool list: one namespace object holding the encoded tools.
Json responses_tool_namespace(const std::vector<engine::ToolDefinition>& tools);
// The name of a returned Responses call, with our namespace prefix removed.
std::string strip_tool_namespace(std::string_view name, const Json* namespace_member);

}  // namespace corvanel::providers
