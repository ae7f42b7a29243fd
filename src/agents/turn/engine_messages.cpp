#include "agents/turn/engine_messages.h"

#include "store/session/model_transcript.h"
#include "tools/fs/file_tools.h"

#include <algorithm>

#include <string>
#include <type_traits>
#include <string_view>

namespace corvanel::agents::turn {

namespace {

using engine::EngineMessage;
using engine::EnginePart;
using engine::MessageRole;
namespace session = store::session;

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

// One block of an assistant message's content; blocks of other types add nothing.
template <class J>
void add_assistant_part(std::vector<EnginePart>& parts, J& block) {
  const std::string* type = type_of(block);
  if (!type) return;
  if (*type == "text") {
    parts.emplace_back(engine::TextPart{text_of(block, "text")});
  } else if (*type == "thinking") {
    // A stored thinking block keeps its text under "text", its seal and redacted data beside it.
    engine::ThinkingPart thinking{text_of(block, "text")};
    if (const J* signature = member_of(block, "signature"); signature && signature->is_string()) {
      thinking.signature = text_of(block, "signature");
    }
    if (const J* redacted = member_of(block, "redacted"); redacted && redacted->is_string()) {
      thinking.redacted = text_of(block, "redacted");
    }
    parts.emplace_back(std::move(thinking));
  } else if (*type == "toolCall") {
    J* arguments = member_of(block, "arguments");
    Json taken = arguments ? Json(std::move(*arguments)) : Json(nullptr);
    parts.emplace_back(engine::ToolCallPart{text_of(block, "id"), text_of(block, "name"), std::move(taken)});
  }
}

template <class J>
std::vector<EnginePart> assistant_parts(J& message) {
  std::vector<EnginePart> parts;
  J* content = member_of(message, "content");
  if (!content || !content->is_array()) return parts;
  parts.reserve(content->size());
  for (J& block : *content) add_assistant_part(parts, block);
  return parts;
}

// One block of a tool result's content: its texts and images; other blocks add nothing.
template <class J>
void add_tool_result_item(std::vector<engine::ToolResultItem>& items, J& block) {
  const std::string* type = type_of(block);
  if (!type) return;
  if (*type == "image") {
    const Json* media_type = find_member(block, "mediaType");
    items.emplace_back(engine::ToolResultImage{
        media_type && media_type->is_string() ? media_type->get<std::string>() : std::string("image/png"),
        text_of(block, "dataBase64")});
  } else if (*type == "text") {
    items.emplace_back(engine::ToolResultText{text_of(block, "text")});
  }
}

template <class J>
engine::ToolResultPart tool_result_part(J& message) {
  engine::ToolResultPart part{text_of(message, "toolCallId"), text_of(message, "toolName"), {}, false};
  if (J* content = member_of(message, "content"); content && content->is_array()) {
    part.content.reserve(content->size());
    for (J& block : *content) add_tool_result_item(part.content, block);
  }
  const Json* is_error = find_member(message, "isError");
  part.is_error = is_error && is_error->is_boolean() && is_error->get<bool>();
  return part;
}

// The messages so far, and whether the last is a user message of tool results (the only
// look-back: consecutive results share one user message).
struct EngineTranscript {
  std::vector<EngineMessage> out;
  bool open_results = false;

  void user_text(std::string text) {
    EngineMessage user{{}, MessageRole::user};
    user.parts.emplace_back(engine::TextPart{std::move(text)});
    out.push_back(std::move(user));
    open_results = false;
  }
  void assistant(std::vector<EnginePart> parts) {
    out.push_back(EngineMessage{std::move(parts), MessageRole::assistant});
    open_results = false;
  }
  void tool_result(engine::ToolResultPart part) {
    if (!open_results) {
      out.push_back(EngineMessage{{}, MessageRole::user});
      open_results = true;
    }
    out.back().parts.emplace_back(std::move(part));
  }

  // One message of the JSON transcript; anything that is not one of its three roles is skipped.
  template <class J>
  void add(J& message) {
    if (!message.is_object()) return;
    const Json* role_value = find_member(message, "role");
    if (!role_value || !role_value->is_string()) return;
    const std::string& role = role_value->template get_ref<const std::string&>();
    if (role == "user") {
      user_text(text_of(message, "content"));
    } else if (role == "assistant") {
      assistant(assistant_parts(message));
    } else if (role == "toolResult") {
      tool_result(tool_result_part(message));
    }
  }
};

// The conversion over a transcript of `J` (const Json: read; Json: taken apart).
template <class J>
std::vector<EngineMessage> convert_transcript(std::span<J> transcript) {
  EngineTranscript converted;
  converted.out.reserve(transcript.size());
  for (J& message : transcript) converted.add(message);
  return std::move(converted.out);
}

// The same messages taken straight from the stored record: the JSON step would build every
// message as a value only to read it back here, which a long chat pays for on every step.
class EngineSink final : public session::ModelTranscriptSink {
 public:
  explicit EngineSink(const TranscriptFor& to) : to_(to) {}

  EngineTranscript converted;

  void learner_turn(std::string text) override { converted.user_text(std::move(text)); }
  void learner_message(const session::StoredMessage&, const session::UserMessage&, std::string text) override {
    converted.user_text(std::move(text));
  }
  void reply(const session::StoredMessage&, const session::AssistantMessage& message) override {
    std::vector<EnginePart> parts;
    parts.reserve(message.content.size());
    for (const session::Block& block : message.content) {
      if (const auto* text = std::get_if<session::TextBlock>(&block)) {
        parts.emplace_back(engine::TextPart{text->text});
      } else if (const auto* thinking = std::get_if<session::ThinkingBlock>(&block)) {
        if (sealed_for_serving(message)) {
          parts.emplace_back(engine::ThinkingPart{thinking->text, thinking->signature, thinking->redacted});
        } else {
          parts.emplace_back(engine::ThinkingPart{thinking->text});
        }
      } else if (const auto* call = std::get_if<session::ToolCallBlock>(&block)) {
        parts.emplace_back(engine::ToolCallPart{call->id, call->name, call->arguments});
      } else {
        add_assistant_part(parts, std::get<session::RawJson>(block).value);
      }
    }
    converted.assistant(std::move(parts));
  }
  void tool_result(const session::StoredMessage&, const session::ToolResultMessage& message) override {
    if (omits_images_of(message)) {
      converted.tool_result(omitted_images_result(message));
      return;
    }
    engine::ToolResultPart part{message.tool_call_id, message.tool_name, {}, message.is_error};
    part.content.reserve(message.content.size());
    for (const session::Block& block : message.content) {
      if (const auto* text = std::get_if<session::TextBlock>(&block)) {
        part.content.emplace_back(engine::ToolResultText{text->text});
      } else if (const auto* raw = std::get_if<session::RawJson>(&block)) {
        add_tool_result_item(part.content, raw->value);
      }
    }
    converted.tool_result(std::move(part));
  }
  void closing_result(const session::ToolCallRef& call) override {
    engine::ToolResultPart part{std::string(call.id), std::string(call.name), {}, false};
    part.content.emplace_back(engine::ToolResultText{std::string(session::kInterruptedToolText)});
    converted.tool_result(std::move(part));
  }
  void raw(const Json& value) override {
    const std::size_t messages_before = converted.out.size();
    const std::size_t parts_before = messages_before > 0 ? converted.out.back().parts.size() : 0;
    converted.add(value);
    // A message of a form this build does not know: a maker it cannot tell, an image as a note.
    // Only the parts it added (a result joins the open message of results).
    if (converted.out.empty()) return;
    auto& parts = converted.out.back().parts;
    const std::size_t from = converted.out.size() > messages_before ? 0 : parts_before;
    for (std::size_t i = from; i < parts.size(); ++i) {
      EnginePart& part = parts[i];
      if (auto* thinking = std::get_if<engine::ThinkingPart>(&part); thinking && to_.serving) {
        thinking->signature.reset();
        thinking->redacted.reset();
      } else if (auto* result = std::get_if<engine::ToolResultPart>(&part); result && !to_.images) {
        for (auto& item : result->content) {
          if (const auto* image = std::get_if<engine::ToolResultImage>(&item)) {
            item = engine::ToolResultText{corvanel::tools::fs::omitted_image_text("The attached image", image->media_type)};
          }
        }
      }
    }
  }

 private:
  bool sealed_for_serving(const session::AssistantMessage& message) const {
    if (!to_.serving) return true;
    return message.provider == to_.serving->provider && message.model == to_.serving->model;
  }
  bool omits_images_of(const session::ToolResultMessage& message) const {
    const bool holds_image = std::ranges::any_of(message.content, [](const session::Block& block) {
      const auto* raw = std::get_if<session::RawJson>(&block);
      return raw != nullptr && raw->value.is_object() && raw->value.value("type", "") == "image";
    });
    if (!holds_image) return false;
    return !to_.images || std::ranges::find(to_.omitted_images, message.id) != to_.omitted_images.end();
  }

  const TranscriptFor& to_;
};

}  // namespace

std::vector<EngineMessage> to_engine_messages(std::span<const Json> transcript) { return convert_transcript(transcript); }

std::vector<EngineMessage> to_engine_messages(std::vector<Json>&& transcript) {
  return convert_transcript(std::span<Json>(transcript));
}

engine::ToolResultPart omitted_images_result(const session::ToolResultMessage& message) {
  // What `read` answered for an image (its details name the file) becomes what it answers in
  // omit mode, whole: its words that the image is attached go too. Another tool's texts stay.
  std::optional<std::string> read_path;
  if (message.details && message.details->is_object()) {
    const Json* path = find_member(*message.details, "path");
    if (path && path->is_string() && find_member(*message.details, "image")) read_path = path->get<std::string>();
  }
  engine::ToolResultPart part{message.tool_call_id, message.tool_name, {}, message.is_error};
  for (const session::Block& block : message.content) {
    if (const auto* text = std::get_if<session::TextBlock>(&block)) {
      if (!read_path) part.content.emplace_back(engine::ToolResultText{text->text});
    } else if (const auto* raw = std::get_if<session::RawJson>(&block);
               raw && raw->value.is_object() && raw->value.value("type", "") == "image") {
      const Json* media_type = find_member(raw->value, "mediaType");
      const std::string type = media_type && media_type->is_string() ? media_type->get<std::string>() : "image/png";
      part.content.emplace_back(
          engine::ToolResultText{corvanel::tools::fs::omitted_image_text(read_path.value_or("The attached image"), type)});
    }
  }
  return part;
}

std::vector<EngineMessage> engine_transcript(const session::SessionRecord& session, bool pdf_reader_on,
                                             const session::AttachmentNote& note, const TranscriptFor& to) {
  EngineSink sink(to);
  sink.converted.out.reserve(session.messages.size() + 1);
  session::walk_model_transcript(session, pdf_reader_on, note, sink);
  return std::move(sink.converted.out);
}

}  // namespace corvanel::agents::turn
