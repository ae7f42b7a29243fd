/*
 * Translates between the engine's messages and the Responses wire format, in both directions.
 * Going out, one templated writer walks the request and yields either a JSON value or its text, so
 * the two forms cannot drift apart. Coming back, parse_responses_event turns each stream frame
 * into one event or an error. Failures from a status, the transport or the stream end in an
 * EngineError or a ChatGptFailure, and chatgpt_failure_error holds the user-facing text for each
 * of the latter.
 */
#include "providers/chatgpt/responses_wire.h"

#include "base/json_write.h"
#include "providers/context_refusal.h"
#include "providers/tool_wire.h"
#include "providers/transport.h"
#include "providers/wire_turns.h"

#include <cstdlib>

namespace corvanel::providers::chatgpt {

using namespace engine;

namespace {

constexpr std::string_view kNoFallback = " No API key was used as a fallback.";

// The request body as writer calls: JsonTextWriter writes the wire text straight from the
// engine messages, JsonValueWriter the same value in memory.
template <class Writer>
void write_function_call_item(Writer& w, const ToolCallPart& call, const WireCallIds& ids) {
  w.begin_object();
  w.key("type");
  w.string("function_call");
  w.key("call_id");
  // The id goes through the same mapping as the "call_id" of the tool's output in
  // write_user_items. Writing either one unmapped could break the link between a call and its
  // result.
  w.string(ids(call.id));
  w.key("name");
  w.string(call.name);
  w.key("namespace");
  w.string(kToolNamespace);
  w.key("arguments");
  // The arguments travel as a string that holds JSON text, not as a nested object: {"path":"a"} is
  // written as "{\"path\":\"a\"}".
  w.string(base::encode_json_as_dumped(call.arguments));
  w.end_object();
}

// Every call of the reply first, then its text as one message.
template <class Writer>
void write_assistant_items(Writer& w, const WireTurn& message, const WireCallIds& ids) {
  for (const auto& part : message.parts) {
    if (const auto* call = std::get_if<ToolCallPart>(&part)) write_function_call_item(w, *call, ids);
  }
  const std::string text = message.parts.joined_text();
  // A reply made of calls alone gets no message item, rather than one with empty text.
  if (text.empty()) return;
  w.begin_object();
  w.key("type");
  w.string("message");
  w.key("role");
  w.string("assistant");
  w.key("content");
  w.begin_array();
  write_typed_text(w, "output_text", "text", text);
  w.end_array();
  w.end_object();
}

template <class Writer>
void write_input_image(Writer& w, std::string_view media_type, std::string_view data) {
  std::string url;
  // The 13 is the fixed text: 5 characters for "data:" and 8 for ";base64,". For "image/png" and
  // 400 characters of data, 422 are reserved and the appends need no second allocation.
  url.reserve(media_type.size() + data.size() + 13);
  url.append("data:").append(media_type).append(";base64,").append(data);
  write_typed_text(w, "input_image", "image_url", url);
}

// Tool results go out as items of their own, ahead of the message that the other parts make.
// An output carries only text: the images the results hold open that message, in order.
template <class Writer>
void write_user_items(Writer& w, const WireTurn& message, const WireCallIds& ids) {
  const std::vector<const ToolResultImage*> shown = result_images(message.parts);
  // Images inside tool results are enough to open a user message, even when the turn has no text
  // or image part of its own.
  bool has_content = !shown.empty();
  for (const auto& part : message.parts) {
    if (const auto* result = std::get_if<ToolResultPart>(&part)) {
      std::string output;
      // Parts are joined by line breaks, and an image leaves a fixed text in its place. Text "a",
      // an image and text "b" become three pieces: "a", kResultImageFollowsText and "b". A result
      // without content gives an empty output, which is still written so that the call has its
      // answer.
      for (std::size_t i = 0; i < result->content.size(); ++i) {
        if (i > 0) output += '\n';
        if (const auto* t = std::get_if<ToolResultText>(&result->content[i])) output += t->text;
        else output += kResultImageFollowsText;
      }
      w.begin_object();
      w.key("type");
      w.string("function_call_output");
      w.key("call_id");
      w.string(ids(result->tool_call_id));
      w.key("output");
      w.string(output);
      w.end_object();
    } else if (std::holds_alternative<TextPart>(part) || std::holds_alternative<ImagePart>(part)) {
      has_content = true;
    }
  }
  // A turn that holds only text results ends here, its outputs already written.
  if (!has_content) return;
  w.begin_object();
  w.key("type");
  w.string("message");
  w.key("role");
  w.string("user");
  w.key("content");
  w.begin_array();
  // Result images come before the turn's own parts, in the order result_images gave them, which is
  // what the placeholder text in the outputs relies on.
  for (const ToolResultImage* image : shown) write_input_image(w, image->media_type, image->data);
  for (const auto& part : message.parts) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      write_typed_text(w, "input_text", "text", t->text);
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      write_input_image(w, image->media_type, image->data);
    }
  }
  w.end_array();
  w.end_object();
}

template <class Writer>
void write_responses_request(std::string_view model, const EngineRequest& request, Writer& w) {
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("store");
  w.boolean(false);
  w.key("stream");
  w.boolean(true);
  if (request.system) {
    w.key("instructions");
    w.string(*request.system);
  }
  // No level and the level off are written alike, by leaving the "reasoning" object out.
  if (request.thinking_level && *request.thinking_level != ThinkingLevel::off) {
    w.key("reasoning");
    w.begin_object();
    w.key("effort");
    w.string(store::thinking_level_name(*request.thinking_level));
    w.end_object();
  }
  w.key("input");
  w.begin_array();
  // Built once from the whole conversation and shared by all turns, because a call and its result
  // sit in different turns and must get the same id.
  const WireCallIds ids(request.messages, kResponsesCallIds);
  for (const WireTurn& turn : wire_turns(request.messages, sends_without_thinking)) {
    if (turn.role == MessageRole::assistant) write_assistant_items(w, turn, ids);
    else write_user_items(w, turn, ids);
  }
  w.end_array();
  // Without tools the key is left out instead of being written as an empty list.
  if (!request.tools.empty()) {
    w.key("tools");
    write_responses_tool_namespace(w, request.tools);
  }
  w.end_object();
}

// Anything but an unsigned number counts as 0, so missing or odd usage data cannot fail a finished
// response.
std::uint64_t count_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Returns a reference into `object`, or to one shared empty object when the key is missing or
// `object` is not an object. Lookups can therefore be chained without checks in between, but the
// result must not outlive the value passed in. A member that is present comes back whatever its
// kind, null included, so callers still test the kind.
const Json& member_or_empty(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

std::string string_or_empty(const Json& object, std::string_view key) {
  const Json& value = member_or_empty(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

Json build_responses_request(std::string_view model, const EngineRequest& request) {
  // The generic lambda is instantiated for the writer that json_value_from supplies; the text form
  // below passes the same body to the other writer.
  return base::json_value_from([&](auto& w) { write_responses_request(model, request, w); });
}

std::string encode_responses_request(std::string_view model, const EngineRequest& request) {
  return base::json_text_from([&](auto& w) { write_responses_request(model, request, w); });
}

// Picks the offered level closest to the wanted one, measured by the enumerators' numeric values,
// with the lower level winning a tie. If 1 and 3 are offered and 2 is wanted, both are 1 away and
// 1 is chosen, whatever their order in the list. Nothing is returned when no level is wanted or
// the list holds nothing besides off.
std::optional<ThinkingLevel> fit_thinking_level(std::optional<ThinkingLevel> level, const std::vector<ThinkingLevel>& levels) {
  bool only_off = true;
  // An empty list leaves this true, so it is treated like a list of off alone.
  for (auto l : levels) only_off = only_off && l == ThinkingLevel::off;
  if (only_off || !level) return std::nullopt;
  std::optional<ThinkingLevel> best;
  int best_distance = 1 << 30;
  for (auto candidate : levels) {
    const int distance = std::abs(static_cast<int>(candidate) - static_cast<int>(*level));
    // `best` is read only on a tie, and the large starting distance makes the first candidate set
    // it before a tie can arise.
    if (distance < best_distance || (distance == best_distance && candidate < *best)) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

// `usage_page` is used only for usage_limit, so callers reporting another failure may pass an
// empty view.
EngineError chatgpt_failure_error(ChatGptFailure failure, std::string_view usage_page) {
  switch (failure) {
    case ChatGptFailure::usage_limit:
      return {"The ChatGPT plan's usage limit was reached \xE2\x80\x94 see " + std::string(usage_page) + "." +
                  std::string(kNoFallback),
              EngineErrorKind::rate_limit};
    case ChatGptFailure::plan_permission:
      return {"Plan permission missing \xE2\x80\x94 reconnect the ChatGPT account and authorize plan use." +
                  std::string(kNoFallback),
              EngineErrorKind::auth};
    case ChatGptFailure::session_expired:
      return {"ChatGPT session expired \xE2\x80\x94 reconnect your account." + std::string(kNoFallback), EngineErrorKind::auth};
    case ChatGptFailure::background_off:
      return {"Background use of the ChatGPT plan is off. Turn it on in settings, or pick an API-key model explicitly.",
              EngineErrorKind::auth};
    case ChatGptFailure::not_eligible:
      return {"This ChatGPT account or workspace is not eligible for plan use here; reconnecting may not help." +
                  std::string(kNoFallback),
              EngineErrorKind::auth};
    case ChatGptFailure::cancelled:
      return {"The request was cancelled or the connection closed.", EngineErrorKind::cancelled};
    case ChatGptFailure::model_unavailable:
      return {"The selected model is unavailable for this ChatGPT account. Refresh the model list and choose a model "
              "explicitly." + std::string(kNoFallback),
              EngineErrorKind::invalid_request};
    case ChatGptFailure::incomplete:
      return {"The response ended before completing \xE2\x80\x94 retry when ready.", EngineErrorKind::other};
    // Leaves the switch for the general message below, which also serves as the return for a value
    // that matches no case.
    case ChatGptFailure::request_failed:
      break;
  }
  return {"The ChatGPT request failed. Check your connection and plan usage, then retry." + std::string(kNoFallback),
          EngineErrorKind::other};
}

// Looks at the number alone. Both 500 and 400 give request_failed, so a more exact reason has to
// be read from the body first, as chatgpt_status_error does.
ChatGptFailure chatgpt_status_failure(int status) {
  switch (status) {
    case 401: return ChatGptFailure::session_expired;
    case 403: return ChatGptFailure::not_eligible;
    case 404: return ChatGptFailure::model_unavailable;
    case 429: return ChatGptFailure::usage_limit;
    default: return ChatGptFailure::request_failed;
  }
}

namespace {

// A refusal for the context size in the error object, in its own words.
std::optional<EngineError> context_refusal_error(const Json& error, std::optional<int> status) {
  // `status` is absent when the refusal arrives inside a stream, where no HTTP status belongs to
  // it.
  auto refusal = read_context_refusal(error, status);
  if (!refusal) return std::nullopt;
  std::string message = string_or_empty(error, "message");
  if (message.empty()) message = "the request passes the model's context window";
  return EngineError{"ChatGPT refused the request: " + message, EngineErrorKind::invalid_request, refusal};
}

// A refusal of the request's images in its own words.
std::optional<EngineError> image_refusal_error(const Json& error, std::optional<int> status) {
  if (!reads_image_refusal(error, status)) return std::nullopt;
  EngineError refused{"ChatGPT refused the request: " + string_or_empty(error, "message"), EngineErrorKind::invalid_request};
  // The flag lets a caller recognize this refusal without reading the message, since its kind,
  // invalid_request, is shared with other failures.
  refused.images_refused = true;
  return refused;
}

}  // namespace

EngineError chatgpt_status_error(int status, std::string_view body, std::string_view usage_page) {
  // A body that does not parse, is not an object or has no "error" is no failure in itself; the
  // status then decides the message.
  if (auto value = parse_error_body(body); value && value->is_object()) {
    if (auto error = value->find("error"); error != value->end()) {
      // The context refusal is tried before the image refusal, so an error that both readers
      // accept is reported as a context refusal. The stream parser keeps the same order.
      if (auto refused = context_refusal_error(*error, status)) return *refused;
      if (auto refused = image_refusal_error(*error, status)) return *refused;
    }
  }
  return chatgpt_failure_error(chatgpt_status_failure(status), usage_page);
}

// Replaces the text of cancelled and unclassified errors with this provider's wording; the other
// kinds pass through unchanged, with their message and details.
EngineError chatgpt_transport_error(EngineError error) {
  if (error.kind == EngineErrorKind::cancelled) return chatgpt_failure_error(ChatGptFailure::cancelled, {});
  if (error.kind == EngineErrorKind::other) return chatgpt_failure_error(ChatGptFailure::request_failed, {});
  return error;
}

// Three outcomes must be kept apart: an unexpected value is a ready error, ResponsesStopped names
// a failure whose text is still to be made, and ResponsesIgnored means the frame carries nothing
// to act on.
std::expected<ResponsesEvent, EngineError> parse_responses_event(const SseFrame& frame) {
  if (!frame.event) return ResponsesIgnored{};
  const std::string& name = *frame.event;
  if (name == "response.incomplete") return ResponsesStopped{ChatGptFailure::incomplete};
  if (name == "response.failed" || name == "error") {
    // The error is the event's own data, or the failed response's.
    if (auto parsed = parse_frame_json(frame.data); parsed && parsed->is_object()) {
      // An "error" frame is itself the error object, while "response.failed" holds it under
      // response.error. If a step of that path is missing, the shared empty object goes to the
      // readers below.
      const Json& error = name == "error" ? *parsed : member_or_empty(member_or_empty(*parsed, "response"), "error");
      if (error.is_object()) {
        if (auto refused = context_refusal_error(error, std::nullopt)) return std::unexpected(std::move(*refused));
        if (auto refused = image_refusal_error(error, std::nullopt)) return std::unexpected(std::move(*refused));
      }
    }
    // Also reached when the data does not parse: the event's name already says that the response
    // failed, so a bad payload does not change the outcome.
    return ResponsesStopped{ChatGptFailure::request_failed};
  }
  const bool reads_data = name == "response.output_text.delta" || name == "response.reasoning_summary_text.delta" ||
                          name == "response.output_item.done" || name == "response.completed";
  // Decided by name before any parsing, so malformed data in an event that is not used cannot end
  // the stream with an error.
  if (!reads_data) return ResponsesIgnored{};
  auto parsed = parse_frame_json(frame.data);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& data = *parsed;
  if (name == "response.output_text.delta" || name == "response.reasoning_summary_text.delta") {
    std::string delta = string_or_empty(data, "delta");
    // Covers a missing or non-string delta as well as an empty one, so no empty text event reaches
    // the caller.
    if (delta.empty()) return ResponsesIgnored{};
    if (name == "response.output_text.delta") return ResponsesTextDelta{std::move(delta)};
    return ResponsesThinkingDelta{std::move(delta)};
  }
  if (name == "response.output_item.done") {
    const Json& item = member_or_empty(data, "item");
    const Json& type = member_or_empty(item, "type");
    // Other finished items, such as messages, are dropped here; their text comes through the delta
    // events.
    if (!type.is_string() || type != "function_call") return ResponsesIgnored{};
    // The key is checked first because indexing a const JSON object requires that it exists. A
    // null pointer tells strip_tool_namespace that the item named no namespace.
    const Json* ns = item.is_object() && item.contains("namespace") ? &item["namespace"] : nullptr;
    return ResponsesFunctionCall{string_or_empty(item, "call_id"), strip_tool_namespace(string_or_empty(item, "name"), ns),
                                 string_or_empty(item, "arguments")};
  }
  const Json& response = member_or_empty(data, "response");
  if (response.is_object()) {
    // A completed response can still carry an error. Null counts as none, and any other value
    // turns the completion into a failure before usage is read.
    if (auto error = response.find("error"); error != response.end() && !error->is_null()) {
      return ResponsesStopped{ChatGptFailure::request_failed};
    }
  }
  const Json& usage = member_or_empty(response, "usage");
  // Missing parts count as 0: a usage of {"input_tokens": 12} gives 12, 0 and 0.
  return ResponsesCompleted{count_of(usage, "input_tokens"), count_of(usage, "output_tokens"),
                            count_of(member_or_empty(usage, "input_tokens_details"), "cached_tokens")};
}

}  // namespace corvanel::providers::chatgpt
