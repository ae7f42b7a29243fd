#include "agents/turn/engine_messages.h"

#include <string>
#include <string_view>

namespace corvanel::agents::turn {

namespace {

using engine::EngineMessage;
using engine::EnginePart;
using engine::MessageRole;

// The text under `key`: the string there, or empty for anything else.
std::string text_of(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && value->is_string() ? value->get_ref<const std::string&>() : std::string();
}

// The element's "type" when it is an object with a string type.
const std::string* type_of(const Json& element) {
  if (!element.is_object()) return nullptr;
  const Json* type = find_member(element, "type");
  return type && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
}

std::vector<EnginePart> assistant_parts(const Json& message) {
  std::vector<EnginePart> parts;
  const Json* content = find_member(message, "content");
  if (!content || !content->is_array()) return parts;
  parts.reserve(content->size());
  for (const Json& block : *content) {
    const std::string* type = type_of(block);
    if (!type) continue;
    if (*type == "text") {
      parts.emplace_back(engine::TextPart{text_of(block, "text")});
    } else if (*type == "thinking") {
      // A stored thinking block keeps its text under "text".
      parts.emplace_back(engine::ThinkingPart{text_of(block, "text")});
    } else if (*type == "toolCall") {
      const Json* arguments = find_member(block, "arguments");
      parts.emplace_back(
          engine::ToolCallPart{text_of(block, "id"), text_of(block, "name"), arguments ? *arguments : Json(nullptr)});
    }
  }
  return parts;
}

engine::ToolResultPart tool_result_part(const Json& message) {
  engine::ToolResultPart part{text_of(message, "toolCallId"), text_of(message, "toolName"), {}, false};
  if (const Json* content = find_member(message, "content"); content && content->is_array()) {
    part.content.reserve(content->size());
    for (const Json& block : *content) {
      const std::string* type = type_of(block);
      if (!type) continue;
      if (*type == "image") {
        const Json* media_type = find_member(block, "mediaType");
        part.content.emplace_back(engine::ToolResultImage{
            media_type && media_type->is_string() ? media_type->get<std::string>() : std::string("image/png"),
            text_of(block, "dataBase64")});
      } else if (*type == "text") {
        part.content.emplace_back(engine::ToolResultText{text_of(block, "text")});
      }
    }
  }
  const Json* is_error = find_member(message, "isError");
  part.is_error = is_error && is_error->is_boolean() && is_error->get<bool>();
  return part;
}

}  // namespace

std::vector<EngineMessage> to_engine_messages(std::span<const Json> transcript) {
  std::vector<EngineMessage> out;
  out.reserve(transcript.size());
  // Whether the last message out is a user message of tool results (the only look-back).
  bool open_results = false;
  for (const Json& message : transcript) {
    if (!message.is_object()) continue;
    const Json* role_value = find_member(message, "role");
    if (!role_value || !role_value->is_string()) continue;
    const std::string& role = role_value->get_ref<const std::string&>();
    if (role == "user") {
      EngineMessage user{{}, MessageRole::user};
      user.parts.emplace_back(engine::TextPart{text_of(message, "content")});
      out.push_back(std::move(user));
      open_results = false;
    } else if (role == "assistant") {
      out.push_back(EngineMessage{assistant_parts(message), MessageRole::assistant});
      open_results = false;
    } else if (role == "toolResult") {
      engine::ToolResultPart part = tool_result_part(message);
      if (!open_results) {
        out.push_back(EngineMessage{{}, MessageRole::user});
        open_results = true;
      }
      out.back().parts.emplace_back(std::move(part));
    }
  }
  return out;
}

}  // namespace corvanel::agents::turn
