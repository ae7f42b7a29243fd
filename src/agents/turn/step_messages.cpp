/*
 * Turns a finished engine step into the messages a session stores, and works out what a model can
 * take from the engine's own claims and what the session recorded about it. An assistant message
 * is built by passing each part of the step through the block conversion and adding the engine's
 * descriptor, window and usage. The window helpers combine the engine's stated window with one
 * named in the session, write the result into a request, and read it back later. Finished messages
 * go through one append function, which keeps the transcript, the event sink and the list of
 * appended ids in step.
 */
#include "agents/turn/step_messages.h"

#include "agents/text/record_helpers.h"
#include "base/ids.h"
#include "store/session/image_refusal.h"
#include "store/session/record_json.h"
#include "store/session/transcript_measures.h"

#include <algorithm>

namespace corvanel::agents::turn {

namespace session = store::session;

std::optional<session::Block> stored_block_from_step(const engine::EnginePart& part) {
  // An empty text (a reply that opened a text block and went straight to its tool_use) says
  // nothing and is not stored.
  if (const auto* text = std::get_if<engine::TextPart>(&part)) {
    if (text->text.empty()) return std::nullopt;
    return session::TextBlock{text->text, {}};
  }
  // Unlike text, a thinking part is kept even when its text is empty, and its signature and
  // redacted flag are stored with it.
  if (const auto* thinking = std::get_if<engine::ThinkingPart>(&part)) {
    return session::ThinkingBlock{thinking->text, thinking->signature, thinking->redacted, {}};
  }
  if (const auto* call = std::get_if<engine::ToolCallPart>(&part))
    return session::ToolCallBlock{call->id, call->name, call->arguments, {}};
  return std::nullopt;
}

session::CallUsage step_call_usage(const StepMessage& step) { return text::call_usage_from_engine(step.usage); }

// The provider and model come from the engine, while the stop reason, error text and context size
// are the caller's. The timestamp is the moment of building, not of the step's start.
session::AssistantMessage new_assistant_message(const StepMessage& step, const engine::Engine& engine,
                                                std::optional<std::uint64_t> context_size,
                                                std::string_view stop_reason,
                                                std::optional<std::string> error_message) {
  engine::EngineDescriptor descriptor = engine.describe();
  session::AssistantMessage message;
  message.context_window = context_size;
  message.stated_window = engine.capabilities().context_window;
  message.id = base::new_id("msg");
  message.content.reserve(step.parts.size());
  for (const engine::EnginePart& part : step.parts) {
    // Parts that yield no block are skipped and the rest keep their order, so a step holding one
    // empty text and one tool call stores a single block, and content may end up empty.
    if (auto block = stored_block_from_step(part)) message.content.push_back(std::move(*block));
  }
  message.timestamp = base::now_iso_timestamp();
  message.provider = std::move(descriptor.provider);
  message.model = std::move(descriptor.model);
  message.stop_reason = std::string(stop_reason);
  message.error_message = std::move(error_message);
  message.usage = session::call_usage_to_json_value(step_call_usage(step));
  return message;
}

session::ContextRefusalRecord context_refusal_record(const engine::ContextRefusal& refusal,
                                                     const engine::Engine& engine) {
  session::ContextRefusalRecord record;
  record.window = refusal.window;
  record.prompt_tokens = refusal.prompt_tokens;
  record.stated_window = engine.capabilities().context_window;
  // An engine without an endpoint leaves the field unset instead of storing an empty string.
  if (std::string endpoint = engine.describe().endpoint; !endpoint.empty()) record.endpoint = std::move(endpoint);
  return record;
}

// The smaller of the two windows wins: stated 200000 and named 128000 give 128000, stated 8000 and
// named 32000 give 8000. With only one known, that one is used; with neither, the result is empty.
std::optional<std::uint64_t> planning_window(const session::SessionRecord& session, const engine::Engine& engine) {
  const std::optional<std::uint64_t> stated = engine.capabilities().context_window;
  const engine::EngineDescriptor descriptor = engine.describe();
  const auto named =
      session::named_context_window(session, {descriptor.provider, descriptor.model, descriptor.endpoint, stated});
  if (!named) return stated;
  return stated ? std::min(*stated, *named) : *named;
}

std::optional<std::uint64_t> fit_to_planning_window(engine::EngineRequest& request, const session::SessionRecord& session,
                                                    const engine::Engine& engine) {
  const auto window = planning_window(session, engine);
  // The request is touched only when the window differs from the stated one, so an empty window is
  // never written: it occurs only when the stated one is empty too. Otherwise the request's field
  // stays as it was.
  if (window != engine.capabilities().context_window) request.context_window = window;
  return window;
}

// Reads back what fit_to_planning_window settled without searching the session again; an unset
// field means the stated window applies.
std::optional<std::uint64_t> fitted_planning_window(const engine::EngineRequest& request,
                                                    const engine::Engine& engine) {
  return request.context_window ? request.context_window : engine.capabilities().context_window;
}

bool model_takes_images(const session::SessionRecord& session, const engine::Engine& engine) {
  const engine::EngineCapabilities capabilities = engine.capabilities();
  if (!engine::takes_images(capabilities)) return false;
  const engine::EngineDescriptor descriptor = engine.describe();
  // These four values are the same ones image_refusal_marker_for puts into its marker; change both
  // together.
  return !session::images_refused(
      session, {descriptor.provider, descriptor.model, descriptor.endpoint, capabilities.context_window});
}

session::MarkerMessage image_refusal_marker_for(const engine::Engine& engine) {
  const engine::EngineDescriptor descriptor = engine.describe();
  return session::image_refusal_marker(
      {descriptor.provider, descriptor.model, descriptor.endpoint, engine.capabilities().context_window},
      base::new_id("msg"));
}

session::ToolResultMessage tool_result_message(std::string tool_call_id, std::string tool_name,
                                               std::vector<corvanel::tools::ContentPart> content, std::optional<Json> details,
                                               bool is_error) {
  session::ToolResultMessage message;
  message.id = base::new_id("msg");
  message.tool_call_id = std::move(tool_call_id);
  message.tool_name = std::move(tool_name);
  message.content.reserve(content.size());
  for (corvanel::tools::ContentPart& part : content) {
    if (auto* text = std::get_if<corvanel::tools::TextContent>(&part)) {
      message.content.emplace_back(session::TextBlock{std::move(text->text), {}});
    } else {
      // Any part that is not text is taken to be an image; std::get throws on another alternative.
      auto& image = std::get<corvanel::tools::ImagePart>(part);
      Json block = Json::object();
      block["type"] = "image";
      block["mediaType"] = std::move(image.media_type);
      block["dataBase64"] = std::move(image.data_base64);
      message.content.emplace_back(session::RawJson{std::move(block)});
    }
  }
  message.timestamp = base::now_iso_timestamp();
  message.details = std::move(details);
  message.is_error = is_error;
  return message;
}

void append_transcript_message(std::vector<session::StoredMessage>& transcript, const TurnEventSink& sink,
                               std::vector<std::string>& appended_ids, session::StoredMessage message) {
  // The id is read and the event's copy made before the message is moved into the transcript. A
  // message without an id is still announced and stored, but not listed.
  if (auto id = session::stored_message_id(message)) appended_ids.emplace_back(*id);
  // The copy is made even when nobody listens; a closed sink frees it.
  sink.send(TurnEvent{MessageAppendedEvent{message}});
  transcript.push_back(std::move(message));
}

std::string new_turn_id(std::string_view prefix) { return base::new_id(prefix); }

}  // namespace corvanel::agents::turn
