/*
 * Holds the engine-neutral arithmetic and naming around a model call: estimating how many tokens a
 * request takes, pricing the usage afterwards, and giving names to stop reasons and error kinds.
 * request_shares splits the estimate at the learner's newest message and relies on
 * estimated_message_tokens for each message. The functions keep no state between calls, and the
 * estimates come from byte sizes and a flat charge per image, not from a tokenizer.
 */
#include "engine/engine.h"

#include "base/json_write.h"
#include "engine/output_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvanel::engine {

namespace {

// The bytes of a value's dump(), counted without writing it (a text that is not UTF-8, which
// dump() refuses, counts as it is).
std::size_t dumped_bytes(const Json& value) {
  base::JsonDumpSizer sizer;
  sizer.value(value);
  return sizer.size();
}

}  // namespace

// Bytes from all the parts are pooled and divided once, so the remainder is dropped once per
// message and not once per part. Images are charged a flat amount whatever the size of their data.
std::uint64_t estimated_message_tokens(const EngineMessage& message) {
  std::size_t bytes = 0;
  std::uint64_t images = 0;
  for (const auto& part : message.parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) bytes += text->text.size();
    // Only signed thinking goes back to a model (Anthropic's); the other wires drop it.
    if (const auto* thinking = std::get_if<ThinkingPart>(&part); thinking && thinking->signature) {
      bytes += thinking->text.size() + thinking->signature->size();
    }
    if (std::holds_alternative<ImagePart>(part)) ++images;
    if (const auto* call = std::get_if<ToolCallPart>(&part)) bytes += call->name.size() + dumped_bytes(call->arguments);
    if (const auto* result = std::get_if<ToolResultPart>(&part)) {
      for (const auto& item : result->content) {
        if (const auto* t = std::get_if<ToolResultText>(&item)) bytes += t->text.size();
        if (std::holds_alternative<ToolResultImage>(item)) ++images;
      }
    }
  }
  return bytes / kBytesPerEstimatedToken + images * kImagePromptTokens;
}

namespace {

// A learner's own message: a user message that carries no tool result.
bool is_learner_message(const EngineMessage& message) {
  // Tool results also travel in user messages, so the role alone is not enough. A message without
  // parts counts as the learner's.
  return message.role == MessageRole::user && std::ranges::none_of(message.parts, [](const EnginePart& part) {
           return std::holds_alternative<ToolResultPart>(part);
         });
}

}  // namespace

RequestShares request_shares(const EngineRequest& request) {
  // Shares already attached are returned unchecked, so whoever changes the messages, tools or
  // system prompt of a request must reset them.
  if (request.shares) return *request.shares;
  RequestShares shares;
  std::size_t fixed = request.system ? request.system->size() : 0;
  for (const auto& tool : request.tools) {
    fixed += tool.name.size() + tool.description.size() + dumped_bytes(tool.input_schema);
  }
  shares.instructions = fixed / kBytesPerEstimatedToken;
  // Starts one past the end: if no learner message is found, every message counts as history and
  // the message share stays zero.
  std::size_t newest = request.messages.size();
  // The test reads i before lowering it, so the unsigned index reaches 0 without wrapping and an
  // empty list skips the loop.
  for (std::size_t i = request.messages.size(); i-- > 0;) {
    if (is_learner_message(request.messages[i])) {
      newest = i;
      break;
    }
  }
  // For a question, its answer, a new question, a tool call and its result, newest is 2: the first
  // two messages are history, the last three the message share.
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    (i < newest ? shares.history : shares.message) += estimated_message_tokens(request.messages[i]);
  }
  return shares;
}

EngineCapabilities spec_capabilities(const ModelSpec& spec) {
  // Filled by position, so the order must follow the fields of EngineCapabilities. The first two
  // have the same type, and swapping them would still compile.
  return {spec.context_window, spec.max_output_tokens, spec.inputs, spec.thinking_levels};
}

bool takes_images(const EngineCapabilities& capabilities) {
  return std::ranges::find(capabilities.inputs, InputKind::image) != capabilities.inputs.end();
}

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::stop: return "stop";
    case StopReason::length: return "length";
    case StopReason::tool_use: return "toolUse";
    case StopReason::aborted: return "aborted";
    case StopReason::error: return "error";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "error";
}

std::string_view to_string(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::cancelled: return "cancelled";
    case EngineErrorKind::auth: return "auth";
    case EngineErrorKind::rate_limit: return "rate limit";
    case EngineErrorKind::overloaded: return "overloaded";
    case EngineErrorKind::invalid_request: return "invalid request";
    case EngineErrorKind::other: return "other";
  }
  return "other";
}

EngineError aborted_request_error() { return {"request was aborted", EngineErrorKind::cancelled}; }

std::optional<std::uint64_t> call_cost(const EngineUsage& usage, const std::optional<ModelPricing>& pricing) {
  // Without pricing the cost is unknown, which stays distinct from a known cost of 0.
  if (!pricing) return std::nullopt;
  const double sum = static_cast<double>(usage.input_tokens) * pricing->input +
                     static_cast<double>(usage.output_tokens) * pricing->output +
                     static_cast<double>(usage.cache_read_tokens) * pricing->cache_read +
                     static_cast<double>(usage.cache_write_tokens) * pricing->cache_write;
  // A price in dollars per million tokens equals millionths of a dollar per token. So 1,000 input
  // tokens at 3 and 500 output tokens at 15 give 3,000 + 7,500 = 10,500, or $0.0105.
  const double micros = std::round(sum / 1'000'000.0 * 1'000'000.0);  // std::round: halves away from zero
  if (!(micros > 0)) return 0;  // negative or NaN
  // The literal is 2^64, which a double holds exactly, while 2^64 - 1 is not representable. Both
  // range checks must precede the cast, which is undefined for values that do not fit.
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

EngineUsage usage_with_cached_prompt_share(std::uint64_t prompt_tokens, std::uint64_t output_tokens,
                                           std::uint64_t cached_tokens) {
  // A server that reports more cached tokens than prompt tokens is believed on the cache.
  const std::uint64_t uncached = cached_tokens > prompt_tokens ? 0 : prompt_tokens - cached_tokens;
  // A prompt of 1,000 tokens with 800 cached gives 200 input and 800 cache reads; 100 with 300
  // cached gives 0 and 300. Cache writes are 0, as the caller passes no count for them.
  return EngineUsage{uncached, output_tokens, cached_tokens, 0};
}

}  // namespace corvanel::engine
