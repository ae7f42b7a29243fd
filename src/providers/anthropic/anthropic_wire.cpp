#include "providers/anthropic/anthropic_wire.h"

#include "base/json_write.h"
#include "base/unicode.h"
#include "engine/output_budget.h"
#include "providers/context_refusal.h"
#include "providers/tool_wire.h"
#include "providers/transport.h"
#include "providers/wire_turns.h"

#include <algorithm>

namespace corvanel::providers::anthropic {

using namespace engine;

namespace {

constexpr std::uint64_t kDefaultMaxTokens = 8192;
constexpr std::uint64_t kMinimumBudget = 1024;  // the API refuses less

bool thinking_on(const EngineRequest& request) {
  return request.thinking_level && *request.thinking_level != ThinkingLevel::off;
}

const char* effort_of(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::minimal:
    case ThinkingLevel::low: return "low";
    case ThinkingLevel::medium: return "medium";
    case ThinkingLevel::high: return "high";
    case ThinkingLevel::xhigh: return "xhigh";
    case ThinkingLevel::max: return "max";
    case ThinkingLevel::off: break;
  }
  return "low";
}

// The request body as writer calls: JsonTextWriter writes the wire text straight from the
// engine messages (a long chat's request is built once per step, on the way to the model),
// JsonValueWriter the same value in memory.
template <class Writer>
void write_image_block(Writer& w, const std::string& media_type, const std::string& data) {
  w.begin_object();
  w.key("type");
  w.string("image");
  w.key("source");
  w.begin_object();
  w.key("type");
  w.string("base64");
  w.key("media_type");
  w.string(media_type);
  w.key("data");
  w.string(data);
  w.end_object();
  w.end_object();
}

// Whether the part goes out as a block: thinking only when sent back, and only signed or
// redacted (the API refuses thinking without its seal); no empty text (the API refuses an empty
// text block, which a reply can open with before its tool_use).
bool sends_block(const EnginePart& part, bool send_thinking) {
  if (const auto* text = std::get_if<TextPart>(&part)) return !text->text.empty();
  const auto* thinking = std::get_if<ThinkingPart>(&part);
  return thinking == nullptr || (send_thinking && (thinking->signature || thinking->redacted));
}

bool holds_results(const WireTurn& turn) {
  return std::ranges::any_of(turn.parts,
                             [](const EnginePart& part) { return std::holds_alternative<ToolResultPart>(part); });
}

// Whether the request continues a tool loop (its last turn holds tool results) whose first
// reply, the turn after the last learner turn without results, does not open with thinking.
bool loop_opens_without_thinking(const std::vector<WireTurn>& turns) {
  if (turns.empty() || turns.back().role != MessageRole::user || !holds_results(turns.back())) return false;
  const WireTurn* first_reply = nullptr;
  for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
    if (turn->role == MessageRole::assistant) first_reply = &*turn;
    else if (!holds_results(*turn)) break;
  }
  return first_reply != nullptr && !std::holds_alternative<ThinkingPart>(first_reply->parts.front());
}

// A part that sends_block; `ids` the request's call ids as the API takes them.
template <class Writer>
void write_block(Writer& w, const EnginePart& part, const WireCallIds& ids) {
  if (const auto* text = std::get_if<TextPart>(&part)) return write_typed_text(w, "text", "text", text->text);
  if (const auto* thinking = std::get_if<ThinkingPart>(&part)) {
    w.begin_object();
    w.key("type");
    if (thinking->redacted) {
      w.string("redacted_thinking");
      w.key("data");
      w.string(*thinking->redacted);
      w.end_object();
      return;
    }
    w.string("thinking");
    w.key("thinking");
    w.string(thinking->text);
    w.key("signature");
    w.string(*thinking->signature);
    w.end_object();
    return;
  }
  if (const auto* image = std::get_if<ImagePart>(&part)) return write_image_block(w, image->media_type, image->data);
  if (const auto* call = std::get_if<ToolCallPart>(&part)) {
    w.begin_object();
    w.key("type");
    w.string("tool_use");
    w.key("id");
    w.string(ids(call->id));
    w.key("name");
    w.string(call->name);
    w.key("input");
    w.value(call->arguments);
    w.end_object();
    return;
  }
  const auto& result = std::get<ToolResultPart>(part);
  w.begin_object();
  w.key("type");
  w.string("tool_result");
  w.key("tool_use_id");
  w.string(ids(result.tool_call_id));
  w.key("is_error");
  w.boolean(result.is_error);
  w.key("content");
  w.begin_array();
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<ToolResultText>(&item)) {
      if (!text->text.empty()) write_typed_text(w, "text", "text", text->text);
    } else {
      const auto& image = std::get<ToolResultImage>(item);
      write_image_block(w, image.media_type, image.data);
    }
  }
  w.end_array();
  w.end_object();
}

std::uint64_t request_max_tokens(const ModelSpec& spec, const EngineRequest& request) {
  const std::uint64_t model_max = spec.max_output_tokens.value_or(kDefaultMaxTokens);
  return request.max_output_tokens ? std::min(model_max, *request.max_output_tokens) : model_max;
}

template <class Writer>
void write_anthropic_request(const ModelSpec& spec, const EngineRequest& request, std::uint64_t max_tokens,
                             Writer& w) {
  const bool adaptive = spec.thinking_style == ThinkingStyle::adaptive;
  // The budget must stay under max_tokens; a model with no room for the minimum budget answers
  // without thinking rather than being refused.
  const std::uint64_t budget =
      thinking_on(request) ? std::min(thinking_budget(*request.thinking_level), max_tokens - 1) : 0;
  bool thinking = thinking_on(request) && (adaptive || budget >= kMinimumBudget);
  auto turns_of = [&request](bool send_thinking) {
    return wire_turns(request.messages,
                      [send_thinking](const EnginePart& part, MessageRole) { return sends_block(part, send_thinking); });
  };
  std::vector<WireTurn> turns = turns_of(thinking);
  // With a budget the API requires the loop's first reply to open with its thinking; one that
  // was kept without it goes on as the loop it was, without thinking.
  if (thinking && !adaptive && loop_opens_without_thinking(turns)) {
    thinking = false;
    turns = turns_of(false);
  }
  w.begin_object();
  w.key("model");
  w.string(spec.id);
  w.key("max_tokens");
  w.unsigned_integer(max_tokens);
  w.key("stream");
  w.boolean(true);
  if (request.system) {
    w.key("system");
    w.string(*request.system);
  }
  w.key("messages");
  w.begin_array();
  const WireCallIds ids(request.messages, kAnthropicCallIds);
  for (const WireTurn& turn : turns) {
    w.begin_object();
    w.key("role");
    w.string(turn.role == MessageRole::user ? "user" : "assistant");
    w.key("content");
    w.begin_array();
    for (const auto& part : turn.parts) write_block(w, part, ids);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  if (!request.tools.empty()) {
    w.key("tools");
    write_tools_anthropic(w, request.tools);
  }
  if (thinking && adaptive) {
    w.key("thinking");
    w.begin_object();
    w.key("type");
    w.string("adaptive");
    w.end_object();
    w.key("output_config");
    w.begin_object();
    w.key("effort");
    w.string(effort_of(*request.thinking_level));
    w.end_object();
  } else if (thinking) {
    w.key("thinking");
    w.begin_object();
    w.key("type");
    w.string("enabled");
    w.key("budget_tokens");
    w.unsigned_integer(budget);
    w.end_object();
  }
  w.end_object();
}

std::optional<std::uint64_t> read_count(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const Json& object_member(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

}  // namespace

std::uint64_t thinking_budget(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::off: return 0;
    case ThinkingLevel::minimal: return 1024;
    case ThinkingLevel::low: return 4096;
    case ThinkingLevel::medium: return 10000;
    case ThinkingLevel::high: return 16000;
    case ThinkingLevel::xhigh: return 24000;
    case ThinkingLevel::max: return 31999;
  }
  return 0;
}

// Both forms are first written asking for the whole reply; the prompt is then measured on the
// written text and, where the window (the one the chat is planned in) leaves less, the body is
// written again asking for what it leaves: the API refuses a prompt and max_tokens that pass the
// window together, and the thinking budget follows max_tokens.
std::string encode_anthropic_request(const ModelSpec& spec, const EngineRequest& request) {
  const std::uint64_t asked = request_max_tokens(spec, request);
  std::string body = base::json_text_from([&](auto& w) { write_anthropic_request(spec, request, asked, w); });
  const auto window = fitting_window(spec.context_window, request.context_window);
  if (!window) return body;
  const std::uint64_t fitted = fit_output_tokens(asked, window, estimated_prompt_tokens(body.size(), request));
  if (fitted == asked) return body;
  return base::json_text_from([&](auto& w) { write_anthropic_request(spec, request, fitted, w); });
}

Json build_anthropic_request(const ModelSpec& spec, const EngineRequest& request) {
  std::uint64_t max_tokens = request_max_tokens(spec, request);
  if (const auto window = fitting_window(spec.context_window, request.context_window)) {
    const std::size_t bytes =
        base::json_text_from([&](auto& w) { write_anthropic_request(spec, request, max_tokens, w); }).size();
    max_tokens = fit_output_tokens(max_tokens, window, estimated_prompt_tokens(bytes, request));
  }
  return base::json_value_from([&](auto& w) { write_anthropic_request(spec, request, max_tokens, w); });
}

std::size_t anthropic_reply_bound(const ModelSpec& spec, const EngineRequest& request) {
  return reply_byte_bound(request_max_tokens(spec, request));
}

AnthropicUsage parse_anthropic_usage(const Json& value) {
  if (!value.is_object()) return {};
  return {read_count(value, "input_tokens"), read_count(value, "output_tokens"), read_count(value, "cache_read_input_tokens"),
          read_count(value, "cache_creation_input_tokens")};
}

AnthropicEvent parse_anthropic_event(const SseFrame& frame) {
  auto parsed = parse_frame_json(frame.data);
  if (!parsed) return Malformed{parsed.error()};
  const Json& value = *parsed;
  if (!value.is_object()) return Ignored{};
  const std::string type = text_member(value, "type");
  const std::uint64_t index = read_count(value, "index").value_or(0);
  if (type == "message_start") {
    const Json& message = object_member(value, "message");
    return MessageStart{message.is_object() ? parse_anthropic_usage(object_member(message, "usage")) : AnthropicUsage{}};
  }
  if (type == "message_delta") {
    MessageDelta delta{parse_anthropic_usage(object_member(value, "usage")), std::nullopt};
    const Json& inner = object_member(value, "delta");
    if (inner.is_object()) {
      if (auto stop = inner.find("stop_reason"); stop != inner.end() && stop->is_string()) delta.stop_reason = stop->get<std::string>();
    }
    return delta;
  }
  if (type == "content_block_start") {
    const Json& block = object_member(value, "content_block");
    const std::string kind = block.is_object() ? text_member(block, "type") : "";
    if (kind == "text") return ContentBlockStart{index, BlockText{}};
    if (kind == "thinking") return ContentBlockStart{index, BlockThinking{}};
    if (kind == "tool_use") return ContentBlockStart{index, BlockToolUse{text_member(block, "id"), text_member(block, "name")}};
    if (kind == "redacted_thinking") return ContentBlockStart{index, BlockRedactedThinking{text_member(block, "data")}};
    return ContentBlockStart{index, BlockOther{}};
  }
  if (type == "content_block_delta") {
    const Json& delta = object_member(value, "delta");
    const std::string kind = delta.is_object() ? text_member(delta, "type") : "";
    if (kind == "text_delta") return ContentBlockDelta{index, DeltaKind::text, text_member(delta, "text")};
    if (kind == "thinking_delta") return ContentBlockDelta{index, DeltaKind::thinking, text_member(delta, "thinking")};
    if (kind == "signature_delta") return ContentBlockDelta{index, DeltaKind::signature, text_member(delta, "signature")};
    if (kind == "input_json_delta") return ContentBlockDelta{index, DeltaKind::tool_arguments, text_member(delta, "partial_json")};
    return ContentBlockDelta{index, DeltaKind::other, {}};
  }
  if (type == "content_block_stop") return ContentBlockStop{index};
  if (type == "message_stop") return MessageStop{};
  if (type == "error") {
    auto error = value.find("error");
    return StreamError{anthropic_error(error == value.end() ? Json::object() : *error, std::nullopt)};
  }
  return Ignored{};
}

std::expected<StopReason, EngineError> anthropic_stop_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::unexpected(EngineError{"the message ended with no stop reason", EngineErrorKind::other});
  if (*reason == "end_turn" || *reason == "stop_sequence" || *reason == "pause_turn") return StopReason::stop;
  if (*reason == "max_tokens") return StopReason::length;
  if (*reason == "tool_use") return StopReason::tool_use;
  if (*reason == "refusal") return std::unexpected(EngineError{"the model refused this request", EngineErrorKind::other});
  return std::unexpected(
      EngineError{"the message ended with an unrecognized stop reason: " + *reason, EngineErrorKind::other});
}

namespace {

EngineError anthropic_error_of_kind(const Json& error, std::optional<int> status) {
  std::string message = "no detail provided";
  std::string type;
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    type = text_member(error, "type");
  }
  if (type == "authentication_error" || type == "permission_error") {
    return {"Anthropic rejected the API key: " + message, EngineErrorKind::auth};
  }
  if (type == "rate_limit_error") return {"Anthropic rate limit hit: " + message, EngineErrorKind::rate_limit};
  if (type == "overloaded_error") {
    return {"Anthropic is temporarily overloaded \xE2\x80\x94 try again shortly", EngineErrorKind::overloaded};
  }
  if (type == "api_error") return {"Anthropic hit an internal error: " + message, EngineErrorKind::overloaded};
  if (type == "invalid_request_error" || type == "not_found_error" || type == "request_too_large") {
    return {"Anthropic rejected the request: " + message, EngineErrorKind::invalid_request};
  }
  if (!status) return {"Anthropic request failed: " + message, EngineErrorKind::other};
  const int s = *status;
  EngineErrorKind kind = EngineErrorKind::other;
  if (s == 401 || s == 403) kind = EngineErrorKind::auth;
  else if (s == 429) kind = EngineErrorKind::rate_limit;
  else if (s >= 500 && s <= 599) kind = EngineErrorKind::overloaded;
  else if (s >= 400 && s <= 499) kind = EngineErrorKind::invalid_request;
  return {"Anthropic request failed (HTTP " + std::to_string(s) + "): " + message, kind};
}

}  // namespace

// A refusal for the context size ("prompt is too long: N tokens > M maximum") keeps Anthropic's
// words and carries the counts they name.
EngineError anthropic_error(const Json& error, std::optional<int> status) {
  EngineError result = anthropic_error_of_kind(error, status);
  if (error.is_object()) {
    result.context_refusal = read_context_refusal(error, status);
    result.images_refused = reads_image_refusal(error, status);
  }
  return result;
}

EngineError anthropic_http_error(int status, std::string_view body) {
  auto value = parse_error_body(body);
  if (value && value->is_object()) {
    if (auto error = value->find("error"); error != value->end()) return anthropic_error(*error, status);
  }
  return anthropic_error(Json::object(), status);
}

void AnthropicAccumulator::take_usage(const AnthropicUsage& usage) {
  if (usage.input) usage_.input_tokens = *usage.input;
  if (usage.output) usage_.output_tokens = *usage.output;
  if (usage.cache_read) usage_.cache_read_tokens = *usage.cache_read;
  if (usage.cache_write) usage_.cache_write_tokens = *usage.cache_write;
}

EngineReply AnthropicAccumulator::reply(const std::optional<ModelPricing>& pricing) const {
  EngineReply out;
  out.usage = usage_;
  out.cost = call_cost(usage_, pricing);
  out.parts = content_;
  return out;
}

EngineEvent AnthropicAccumulator::failed(EngineError error, const std::optional<ModelPricing>& pricing) const {
  return EngineEvent{Failed{reply(pricing), std::move(error)}};
}

std::optional<EngineError> AnthropicAccumulator::close_block(std::uint64_t index) {
  auto it = open_.find(index);
  if (it == open_.end()) return std::nullopt;
  Open block = std::move(it->second);
  open_.erase(it);
  if (block.kind != Open::Kind::tool_use) return std::nullopt;
  Json arguments = Json::object();
  if (!base::trim(block.arguments).empty()) {
    auto parsed = parse_json_value(block.arguments);
    if (!parsed) return EngineError{"the model produced malformed tool-call arguments", EngineErrorKind::other};
    arguments = std::move(*parsed);
  }
  content_.emplace_back(ToolCallPart{std::move(block.id), std::move(block.name), std::move(arguments)});
  ++tool_calls_;
  return std::nullopt;
}

EngineEvent AnthropicAccumulator::cut_short(const std::optional<ModelPricing>& pricing) const {
  EngineReply done = reply(pricing);
  done.stop_reason = StopReason::length;
  return EngineEvent{Done{std::move(done), StopReason::length}};
}

AnthropicAccumulator::Step AnthropicAccumulator::apply(AnthropicEvent event, const std::optional<ModelPricing>& pricing) {
  Step step;
  if (budget_.cut()) return step;
  if (auto* start = std::get_if<MessageStart>(&event)) {
    take_usage(start->usage);
  } else if (auto* delta = std::get_if<MessageDelta>(&event)) {
    if (delta->stop_reason) stop_reason_ = std::move(delta->stop_reason);
    take_usage(delta->usage);
  } else if (auto* block_start = std::get_if<ContentBlockStart>(&event)) {
    const auto* tool = std::get_if<BlockToolUse>(&block_start->block);
    auto* redacted = std::get_if<BlockRedactedThinking>(&block_start->block);
    const std::size_t bytes =
        tool ? tool->id.size() + tool->name.size() : redacted ? redacted->data.size() : std::size_t{0};
    if (!budget_.fit(kReplyPartBytes + bytes)) {
      step.ending = cut_short(pricing);
      return step;
    }
    Open block;
    if (std::holds_alternative<BlockText>(block_start->block)) {
      block.kind = Open::Kind::text;
      block.part = content_.size();
      content_.emplace_back(TextPart{});
    } else if (std::holds_alternative<BlockThinking>(block_start->block)) {
      block.kind = Open::Kind::thinking;
      block.part = content_.size();
      content_.emplace_back(ThinkingPart{});
    } else if (redacted) {
      content_.emplace_back(ThinkingPart{{}, std::nullopt, std::move(redacted->data)});
    } else if (tool) {
      block.kind = Open::Kind::tool_use;
      block.id = std::move(std::get<BlockToolUse>(block_start->block).id);
      block.name = std::move(std::get<BlockToolUse>(block_start->block).name);
    }
    open_[block_start->index] = std::move(block);
  } else if (auto* block_delta = std::get_if<ContentBlockDelta>(&event)) {
    auto it = open_.find(block_delta->index);
    if (it == open_.end()) return step;
    Open& block = it->second;
    // What passes the bound is cut: text and thinking keep the part that fits, a signature or
    // an argument piece that does not fit whole is dropped (with the tool call it belonged to).
    auto fitted = [&]() -> std::string& {
      block_delta->text.resize(budget_.fit_text(block_delta->text).size());
      return block_delta->text;
    };
    switch (block_delta->kind) {
      case DeltaKind::text:
        if (block.kind != Open::Kind::text) break;
        std::get<TextPart>(content_[block.part]).text += fitted();
        if (!budget_.cut() || !block_delta->text.empty()) step.delta = EngineEvent{TextDelta{std::move(block_delta->text)}};
        break;
      case DeltaKind::thinking:
        if (block.kind != Open::Kind::thinking) break;
        std::get<ThinkingPart>(content_[block.part]).text += fitted();
        if (!budget_.cut() || !block_delta->text.empty()) {
          step.delta = EngineEvent{ThinkingDelta{std::move(block_delta->text)}};
        }
        break;
      case DeltaKind::signature:
        if (block.kind != Open::Kind::thinking || !budget_.fit(block_delta->text.size())) break;
        {
          auto& signature = std::get<ThinkingPart>(content_[block.part]).signature;
          if (!signature) signature.emplace();
          *signature += block_delta->text;
        }
        break;
      case DeltaKind::tool_arguments:
        if (block.kind == Open::Kind::tool_use && budget_.fit(block_delta->text.size())) block.arguments += block_delta->text;
        break;
      case DeltaKind::other:
        break;
    }
    if (budget_.cut()) step.ending = cut_short(pricing);
  } else if (auto* stop = std::get_if<ContentBlockStop>(&event)) {
    if (auto error = close_block(stop->index)) step.ending = failed(std::move(*error), pricing);
  } else if (std::holds_alternative<MessageStop>(event)) {
    auto reason = anthropic_stop_reason(stop_reason_);
    if (!reason) {
      step.ending = failed(reason.error(), pricing);
    } else if (*reason == StopReason::tool_use && tool_calls_ == 0) {
      step.ending = failed({"the message ended in tool use but carried no tool calls", EngineErrorKind::other}, pricing);
    } else {
      EngineReply done = reply(pricing);
      done.stop_reason = *reason;
      step.ending = EngineEvent{Done{std::move(done), *reason}};
    }
  } else if (auto* error = std::get_if<StreamError>(&event)) {
    step.ending = failed(std::move(error->error), pricing);
  } else if (auto* malformed = std::get_if<Malformed>(&event)) {
    step.ending = failed(std::move(malformed->error), pricing);
  }
  return step;
}

}  // namespace corvanel::providers::anthropic
