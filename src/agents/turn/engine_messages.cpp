#include "agents/turn/engine_messages.h"

#include <string>
#include <type_traits>
#include <string_view>

namespace corvanel::agents::turn {

namespace {

using engine::EngineMessage;
using engine::EnginePart;
using engine::MessageRole;

// The member `key` of `object` (a Json, or a const Json), or null.
template <class J>
J* member_of(J& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The text under `key`: the string there, or empty for anything else. Taken out of a
// transcript the caller gave away (a long chat's text is copied once less), copied otherwise.
template <class J>
std::string text_of(J& object, std::string_view key) {
  J* value = member_of(object, key);
  if (!value || !value->is_string()) return std::string();
  if constexpr (std::is_const_v<J>) {
    return value->template get_ref<const std::string&>();
  } else {
    return std::move(value->template get_ref<std::string&>());
  }
}

// The element's "type" when it is an object with a string type.
const std::string* type_of(const Json& element) {
  if (!element.is_object()) return nullptr;
  const Json* type = find_member(element, "type");
  return type && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
}

template <class J>
std::vector<EnginePart> assistant_parts(J& message) {
  std::vector<EnginePart> parts;
  J* content = member_of(message, "content");
  if (!content || !content->is_array()) return parts;
  parts.reserve(content->size());
  for (J& block : *content) {
    const std::string* type = type_of(block);
    if (!type) continue;
    if (*type == "text") {
      parts.emplace_back(engine::TextPart{text_of(block, "text")});
    } else if (*type == "thinking") {
      // A stored thinking block keeps its text under "text".
      parts.emplace_back(engine::ThinkingPart{text_of(block, "text")});
    } else if (*type == "toolCall") {
      J* arguments = member_of(block, "arguments");
      Json taken = arguments ? Json(std::move(*arguments)) : Json(nullptr);
      parts.emplace_back(engine::ToolCallPart{text_of(block, "id"), text_of(block, "name"), std::move(taken)});
    }
  }
  return parts;
}

template <class J>
engine::ToolResultPart tool_result_part(J& message) {
  engine::ToolResultPart part{text_of(message, "toolCallId"), text_of(message, "toolName"), {}, false};
  if (J* content = member_of(message, "content"); content && content->is_array()) {
    part.content.reserve(content->size());
    for (J& block : *content) {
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

// The conversion over a transcript of `J` (const Json: read; Json: taken apart).
template <class J>
std::vector<EngineMessage> convert_transcript(std::span<J> transcript) {
  std::vector<EngineMessage> out;
  out.reserve(transcript.size());
  // Whether the last message out is a user message of tool results (the only look-back).
  bool open_results = false;
  for (J& message : transcript) {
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

}  // namespace

std::vector<EngineMessage> to_engine_messages(std::span<const Json> transcript) { return convert_transcript(transcript); }

std::vector<EngineMessage> to_engine_messages(std::vector<Json>&& transcript) {
  return convert_transcript(std::span<Json>(transcript));
}

}  // namespace corvanel::agents::turn
