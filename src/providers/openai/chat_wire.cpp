#include "providers/openai/chat_wire.h"

#include "base/json_write.h"
#include "base/unicode.h"
#include "engine/output_budget.h"
#include "providers/context_refusal.h"
#include "providers/tool_wire.h"
#include "providers/transport.h"
#include "providers/wire_turns.h"

namespace corvanel::providers::openai {

using namespace engine;

namespace {

const char* reasoning_effort(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::off: return nullptr;
    case ThinkingLevel::minimal: return "minimal";
    case ThinkingLevel::low: return "low";
    case ThinkingLevel::medium: return "medium";
    default: return "high";  // high, xhigh and max
  }
}

// The request body as writer calls: JsonTextWriter writes the wire text straight from the
// engine messages (a long chat's request is built once per step, on the way to the model),
// JsonValueWriter the same value in memory.
template <class Writer>
void write_assistant(const WireTurn& message, const WireCallIds& ids, Writer& w) {
  // The content is the texts joined; a message of one text (most replies) is written from it
  // without a copy.
  const std::string* only_text = nullptr;
  std::size_t texts = 0;
  std::size_t calls = 0;
  for (const auto& part : message.parts) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      if (!t->text.empty() && texts++ == 0) only_text = &t->text;
    } else if (std::holds_alternative<ToolCallPart>(part)) {
      ++calls;
    }
  }
  if (texts == 0 && calls == 0) return;
  w.begin_object();
  w.key("role");
  w.string("assistant");
  w.key("content");
  if (texts == 0) {
    w.null();
  } else if (texts == 1) {
    w.string(*only_text);
  } else {
    w.string(message.parts.joined_text());
  }
  if (calls > 0) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& part : message.parts) {
      const auto* call = std::get_if<ToolCallPart>(&part);
      if (call == nullptr) continue;
      w.begin_object();
      w.key("id");
      w.string(ids(call->id));
      w.key("type");
      w.string("function");
      w.key("function");
      w.begin_object();
      w.key("name");
      w.string(call->name);
      w.key("arguments");
      w.string(base::encode_json_as_dumped(call->arguments));
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

template <class Writer>
void write_image_url(Writer& w, std::string_view media_type, std::string_view data) {
  w.begin_object();
  w.key("type");
  w.string("image_url");
  w.key("image_url");
  w.begin_object();
  w.key("url");
  std::string url;
  url.reserve(media_type.size() + data.size() + 13);
  url.append("data:").append(media_type).append(";base64,").append(data);
  w.string(url);
  w.end_object();
  w.end_object();
}

// Tool results go out as messages of their own, ahead of the user message that the message's
// other parts make. A tool message carries only text: the images the results hold open that
// user message, in order.
template <class Writer>
void write_user(const WireTurn& message, const WireCallIds& ids, Writer& w) {
  const std::vector<const ToolResultImage*> shown = result_images(message.parts);
  std::size_t items = shown.size();
  std::size_t images = shown.size();
  const TextPart* only_text = nullptr;
  for (const auto& part : message.parts) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      ++items;
      only_text = t;
    } else if (std::holds_alternative<ImagePart>(part)) {
      ++items;
      ++images;
    } else if (const auto* result = std::get_if<ToolResultPart>(&part)) {
      std::string joined;
      bool first = true;
      for (const auto& item : result->content) {
        if (!first) joined += '\n';
        first = false;
        if (const auto* text = std::get_if<ToolResultText>(&item)) joined += text->text;
        else joined += kResultImageFollowsText;
      }
      w.begin_object();
      w.key("role");
      w.string("tool");
      w.key("tool_call_id");
      w.string(ids(result->tool_call_id));
      w.key("content");
      w.string(joined);
      w.end_object();
    }
  }
  if (items == 0) return;
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  // The texts of merged messages go as one text, apart by a blank line, as one message's would:
  // a server that reads only a text content reads them too.
  if (items == 1 && only_text != nullptr) {
    w.string(only_text->text);
  } else if (images == 0 && message.parts.merged()) {
    w.string(message.parts.joined_text());
  } else {
    w.begin_array();
    for (const ToolResultImage* image : shown) write_image_url(w, image->media_type, image->data);
    for (const auto& part : message.parts) {
      if (const auto* t = std::get_if<TextPart>(&part)) {
        write_typed_text(w, "text", "text", t->text);
      } else if (const auto* image = std::get_if<ImagePart>(&part)) {
        write_image_url(w, image->media_type, image->data);
      }
    }
    w.end_array();
  }
  w.end_object();
}

// The reply the request asks for before the window is considered: the model's largest, or the
// caller's cap when that is less.
std::optional<std::uint64_t> asked_output_tokens(const ModelSpec& spec, const EngineRequest& request) {
  if (!spec.max_output_tokens) return std::nullopt;
  return request.max_output_tokens ? std::min(*spec.max_output_tokens, *request.max_output_tokens)
                                   : *spec.max_output_tokens;
}

template <class Writer>
void write_chat_completions_request(const ModelSpec& spec, const EngineRequest& request,
                                    std::optional<std::uint64_t> max_tokens, Writer& w) {
  w.begin_object();
  w.key("model");
  w.string(spec.id);
  w.key("stream");
  w.boolean(true);
  w.key("stream_options");
  w.begin_object();
  w.key("include_usage");
  w.boolean(true);
  w.end_object();
  if (max_tokens) {
    w.key("max_tokens");
    w.unsigned_integer(*max_tokens);
  }
  w.key("messages");
  w.begin_array();
  if (request.system) {
    w.begin_object();
    w.key("role");
    w.string("system");
    w.key("content");
    w.string(*request.system);
    w.end_object();
  }
  const WireCallIds ids(request.messages, kChatCompletionsCallIds);
  for (const WireTurn& turn : wire_turns(request.messages, sends_without_thinking)) {
    if (turn.role == MessageRole::assistant) write_assistant(turn, ids, w);
    else write_user(turn, ids, w);
  }
  w.end_array();
  if (!request.tools.empty()) {
    w.key("tools");
    write_tools_chat_completions(w, request.tools);
  }
  if (request.thinking_level) {
    if (const char* effort = reasoning_effort(*request.thinking_level)) {
      w.key("reasoning_effort");
      w.string(effort);
    }
  }
  w.end_object();
}

// Room for the body: the texts it carries, a sixteenth more for their escapes, and a little
// for each message's and tool's own keys (a tool's schema is guessed at). An estimate only:
// the text may still grow past it.
std::size_t estimated_body_bytes(const EngineRequest& request) {
  constexpr std::size_t kPerItem = 96;
  constexpr std::size_t kPerTool = 1024;
  std::size_t bytes = 256 + (request.system ? request.system->size() : 0);
  for (const auto& message : request.messages) {
    bytes += kPerItem;
    for (const auto& part : message.parts) {
      bytes += kPerItem;
      if (const auto* text = std::get_if<TextPart>(&part)) {
        bytes += text->text.size();
      } else if (const auto* image = std::get_if<ImagePart>(&part)) {
        bytes += image->media_type.size() + image->data.size();
      } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
        // The arguments go as a string of their JSON: their text sizes, escaped twice over.
        bytes += call->id.size() + call->name.size();
        if (call->arguments.is_object()) {
          for (const auto& [key, value] : call->arguments.items()) {
            bytes += key.size() + 8 + (value.is_string() ? value.get_ref<const std::string&>().size() : 16);
          }
        }
      } else if (const auto* result = std::get_if<ToolResultPart>(&part)) {
        bytes += result->tool_call_id.size();
        for (const auto& item : result->content) {
          if (const auto* text = std::get_if<ToolResultText>(&item)) {
            bytes += text->text.size() + 1;
          } else if (const auto* image = std::get_if<ToolResultImage>(&item)) {
            bytes += kResultImageFollowsText.size() + 1 + kPerItem + image->media_type.size() + image->data.size();
          }
        }
      }
    }
  }
  for (const auto& tool : request.tools) bytes += tool.name.size() + tool.description.size() + kPerTool;
  return bytes + bytes / 16;
}

// A count from a non-negative integer member; 0 otherwise.
std::uint64_t count_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;  // negative, fractional or not a number
}

std::optional<std::string> nonempty_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Both forms are first written asking for the whole reply; the prompt is then measured on the
// written body (its compact text) and the count is lowered to what the window leaves.
// The window is the one the chat is planned in (a window the endpoint named), when the request
// names one smaller than the model's.
Json build_chat_completions_request(const ModelSpec& spec, const EngineRequest& request) {
  const auto asked = asked_output_tokens(spec, request);
  const auto window = fitting_window(spec.context_window, request.context_window);
  Json body = base::json_value_from([&](auto& w) { write_chat_completions_request(spec, request, asked, w); });
  if (asked && window) {
    const std::uint64_t prompt = estimated_prompt_tokens(base::encode_json_compact(body).size(), request);
    body["max_tokens"] = fit_output_tokens(*asked, window, prompt);
  }
  return body;
}

std::string encode_chat_completions_request(const ModelSpec& spec, const EngineRequest& request) {
  const auto asked = asked_output_tokens(spec, request);
  const auto window = fitting_window(spec.context_window, request.context_window);
  // Sized once from the texts it will hold: a long chat's body is sent on every step.
  std::string body =
      base::json_text_from([&](auto& w) { write_chat_completions_request(spec, request, asked, w); },
                           base::JsonLayout::compact, estimated_body_bytes(request));
  if (!asked || !window) return body;
  const std::uint64_t fitted = fit_output_tokens(*asked, window, estimated_prompt_tokens(body.size(), request));
  if (fitted == *asked) return body;
  // The first member of that name: a quote inside a string (the model id) is escaped, so the
  // text cannot occur there. The fitted count has no more digits than the asked one.
  const std::string written = ",\"max_tokens\":" + std::to_string(*asked);
  const auto at = body.find(written);
  if (at == std::string::npos) return body;
  body.replace(at, written.size(), ",\"max_tokens\":" + std::to_string(fitted));
  return body;
}

std::size_t chat_completions_reply_bound(const ModelSpec& spec, const EngineRequest& request) {
  return reply_byte_bound(asked_output_tokens(spec, request));
}

ChunkResult parse_chat_completions_chunk(std::string_view data) {
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n' || trimmed.front() == '\r')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  if (trimmed == "[DONE]") return EndMarker{};
  auto value = parse_frame_json(data);
  if (!value) return value.error();
  ChatChunk chunk;
  if (!value->is_object()) return chunk;
  if (auto error = value->find("error"); error != value->end()) return endpoint_error(&*error, std::nullopt);
  if (auto usage = value->find("usage"); usage != value->end() && usage->is_object()) {
    chunk.usage_present = true;
    chunk.prompt_tokens = count_of(*usage, "prompt_tokens");
    chunk.completion_tokens = count_of(*usage, "completion_tokens");
    if (auto details = usage->find("prompt_tokens_details"); details != usage->end() && details->is_object()) {
      chunk.cached_tokens = count_of(*details, "cached_tokens");
    }
  }
  auto choices = value->find("choices");
  if (choices == value->end() || !choices->is_array() || choices->empty()) return chunk;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return chunk;
  if (auto finish = choice.find("finish_reason"); finish != choice.end() && finish->is_string()) {
    chunk.finish_reason = finish->get<std::string>();
  }
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return chunk;
  chunk.content = nonempty_text(*delta, "content");
  if (delta->contains("reasoning_content")) chunk.reasoning = nonempty_text(*delta, "reasoning_content");
  else chunk.reasoning = nonempty_text(*delta, "reasoning");
  if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
    std::uint64_t position = 0;
    for (const Json& element : *calls) {
      ToolCallFragment fragment;
      fragment.index = position++;
      if (element.is_object()) {
        if (auto index = element.find("index"); index != element.end() && index->is_number_unsigned()) {
          fragment.index = index->get<std::uint64_t>();
        }
        fragment.id = nonempty_text(element, "id");
        if (auto function = element.find("function"); function != element.end() && function->is_object()) {
          fragment.name = nonempty_text(*function, "name");
          if (auto args = function->find("arguments"); args != function->end() && args->is_string()) {
            fragment.arguments = args->get<std::string>();
          }
        }
      }
      chunk.tool_calls.push_back(std::move(fragment));
    }
  }
  return chunk;
}

std::expected<StopReason, EngineError> chat_finish_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::unexpected(EngineError{"the stream ended without a finished message", EngineErrorKind::other});
  if (*reason == "stop") return StopReason::stop;
  if (*reason == "length") return StopReason::length;
  if (*reason == "tool_calls" || *reason == "function_call") return StopReason::tool_use;
  if (*reason == "content_filter") {
    return std::unexpected(EngineError{"the endpoint filtered the response content", EngineErrorKind::other});
  }
  return std::unexpected(
      EngineError{"the message ended with an unrecognized finish reason: " + *reason, EngineErrorKind::other});
}

namespace {

EngineError endpoint_error_of_kind(const Json* error, std::optional<int> status) {
  std::string detail = "no detail provided";
  bool quota = false;
  if (error != nullptr && error->is_object()) {
    if (auto message = error->find("message"); message != error->end() && message->is_string()) {
      detail = message->get<std::string>();
    }
    if (auto code = error->find("code"); code != error->end() && code->is_string() && *code == "insufficient_quota") {
      quota = true;
    }
  }
  if (quota) return {"the endpoint's rate limit hit: " + detail, EngineErrorKind::rate_limit};
  if (!status) return {"the endpoint reported an error: " + detail, EngineErrorKind::other};
  const int s = *status;
  if (s == 401 || s == 403) return {"the endpoint rejected the API key: " + detail, EngineErrorKind::auth};
  if (s == 429) return {"the endpoint's rate limit hit: " + detail, EngineErrorKind::rate_limit};
  if (s >= 500 && s <= 599) return {"the endpoint is unavailable or overloaded: " + detail, EngineErrorKind::overloaded};
  if (s >= 400 && s <= 499) return {"the endpoint rejected the request: " + detail, EngineErrorKind::invalid_request};
  return {"the endpoint request failed (HTTP " + std::to_string(s) + "): " + detail, EngineErrorKind::other};
}

}  // namespace

// A refusal for the context size keeps the endpoint's words and carries the counts it named.
EngineError endpoint_error(const Json* error, std::optional<int> status) {
  EngineError result = endpoint_error_of_kind(error, status);
  if (error != nullptr) {
    result.context_refusal = read_context_refusal(*error, status);
    result.images_refused = reads_image_refusal(*error, status);
  }
  return result;
}

EngineError chat_http_error(int status, std::string_view body) {
  auto value = parse_error_body(body);
  if (value && value->is_object()) {
    if (auto error = value->find("error"); error != value->end()) return endpoint_error(&*error, status);
    // vLLM's older answers are the error object itself ({"object": "error", "message": ...}).
    if (value->contains("message")) return endpoint_error(&*value, status);
  }
  return endpoint_error(nullptr, status);
}

void ChatCompletionsAccumulator::apply(ChatChunk chunk, std::vector<EngineEvent>& deltas) {
  if (budget_.cut()) return;
  auto append = [&](std::optional<std::size_t>& position, std::string& piece, bool thinking) {
    if (!position && !budget_.fit(kReplyPartBytes)) return;
    const std::size_t kept = budget_.fit_text(piece).size();
    if (kept == 0) return;
    piece.resize(kept);
    if (!position) {
      position = content_.size();
      if (thinking) content_.emplace_back(ThinkingPart{});
      else content_.emplace_back(TextPart{});
    }
    if (thinking) {
      std::get<ThinkingPart>(content_[*position]).text += piece;
      deltas.push_back(EngineEvent{ThinkingDelta{std::move(piece)}});
    } else {
      std::get<TextPart>(content_[*position]).text += piece;
      deltas.push_back(EngineEvent{TextDelta{std::move(piece)}});
    }
  };
  if (chunk.content) append(text_part_, *chunk.content, false);
  if (chunk.reasoning && !budget_.cut()) append(thinking_part_, *chunk.reasoning, true);
  for (auto& fragment : chunk.tool_calls) {
    // A fragment that does not fit whole is dropped: arguments cut short are no call.
    const bool known = calls_.contains(fragment.index);
    const std::size_t bytes = (known ? 0 : kReplyPartBytes) + fragment.id.value_or("").size() +
                              fragment.name.value_or("").size() + fragment.arguments.size();
    if (!budget_.fit(bytes)) break;
    Call& call = calls_[fragment.index];
    if (fragment.id) call.id = std::move(fragment.id);
    if (fragment.name) call.name = std::move(fragment.name);
    call.arguments += fragment.arguments;
  }
  if (budget_.cut()) return;
  if (chunk.finish_reason) finish_reason_ = std::move(chunk.finish_reason);
  if (chunk.usage_present) {
    usage_ = usage_with_cached_prompt_share(chunk.prompt_tokens, chunk.completion_tokens, chunk.cached_tokens);
  }
}

EngineReply ChatCompletionsAccumulator::partial(const std::optional<ModelPricing>& pricing) const {
  EngineReply reply;
  reply.usage = usage_;
  reply.cost = call_cost(usage_, pricing);
  reply.parts = content_;
  return reply;
}

// A failed reply keeps its complete calls, as the other wires keep them (the transcript closes
// them with the interrupted result): a call is whole once its arguments read as a JSON object,
// or, with none, once a later call began. One whose arguments were still streaming is dropped.
EngineEvent ChatCompletionsAccumulator::failed(EngineError error, const std::optional<ModelPricing>& pricing) const {
  EngineReply reply = partial(pricing);
  for (auto call = calls_.begin(); call != calls_.end(); ++call) {
    if (!call->second.name || call->second.name->empty()) continue;
    Json arguments = Json::object();
    if (!base::trim(call->second.arguments).empty()) {
      auto parsed = parse_json_value(call->second.arguments);
      if (!parsed || !parsed->is_object()) continue;
      arguments = std::move(*parsed);
    } else if (std::next(call) == calls_.end()) {
      continue;
    }
    reply.parts.emplace_back(ToolCallPart{call->second.id.value_or("call_" + std::to_string(call->first)),
                                          *call->second.name, std::move(arguments)});
  }
  return EngineEvent{Failed{std::move(reply), std::move(error)}};
}

EngineEvent ChatCompletionsAccumulator::finish(const std::optional<ModelPricing>& pricing) const {
  const bool cut = budget_.cut();
  auto stop = cut ? std::expected<StopReason, EngineError>(StopReason::length) : chat_finish_reason(finish_reason_);
  if (!stop) return failed(stop.error(), pricing);
  if (*stop == StopReason::tool_use && calls_.empty()) {
    return failed({"the message ended in tool calls but carried none", EngineErrorKind::other}, pricing);
  }
  EngineReply reply = partial(pricing);
  for (const auto& [index, call] : calls_) {
    Json arguments = Json::object();
    if (!base::trim(call.arguments).empty()) {
      auto parsed = parse_json_value(call.arguments);
      if (!parsed && cut) continue;  // the call the cut came in
      // Text and usage already streamed stay with the failure.
      if (!parsed) return failed({"the model produced malformed tool-call arguments", EngineErrorKind::other}, pricing);
      arguments = std::move(*parsed);
    }
    reply.parts.emplace_back(
        ToolCallPart{call.id.value_or("call_" + std::to_string(index)), call.name.value_or(""), std::move(arguments)});
  }
  reply.stop_reason = *stop;
  return EngineEvent{Done{std::move(reply), *stop}};
}

}  // namespace corvanel::providers::openai
