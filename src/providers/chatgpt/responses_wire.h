#pragma once
// The ChatGPT Responses wire: the request body, the reading of streamed events, and the texts
// the learner sees when a call on the ChatGPT plan fails (none falls back to an API key).
#include "base/json.h"
#include "engine/engine.h"
#include "providers/sse_reader.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::providers::chatgpt {

// The request body as a value, and the same body as its compact wire text.
Json build_responses_request(std::string_view model, const engine::EngineRequest& request);
std::string encode_responses_request(std::string_view model, const engine::EngineRequest& request);

// The level fitted to the model's levels: absent when it offers only off; a level it lacks
// becomes the nearest it has (the lower of two at the same distance).
std::optional<engine::ThinkingLevel> fit_thinking_level(std::optional<engine::ThinkingLevel> level,
                                                        const std::vector<engine::ThinkingLevel>& levels);

enum class ChatGptFailure {
  usage_limit = 0,
  plan_permission = 1,
  session_expired = 2,
  background_off = 3,
  not_eligible = 4,
  cancelled = 5,
  model_unavailable = 6,
  incomplete = 7,
  request_failed = 8,
};

// `usage_page` is the address of the plan's usage settings page, named in the usage-limit text.
engine::EngineError chatgpt_failure_error(ChatGptFailure failure, std::string_view usage_page);
ChatGptFailure chatgpt_status_failure(int status);
// The failure of an answer with this status and body: a refusal for the context size (code
// "context_length_exceeded" in a 400 or 413) in its own words with the refusal it names, else
// the plan's text for the status.
engine::EngineError chatgpt_status_error(int status, std::string_view body, std::string_view usage_page);
// Cancelled and other transport errors become the plan's own texts; the rest pass unchanged.
engine::EngineError chatgpt_transport_error(engine::EngineError error);

struct ResponsesTextDelta {
  std::string text;
};
struct ResponsesThinkingDelta {
  std::string text;
};
struct ResponsesFunctionCall {
  std::string call_id;
  std::string name;
  std::string arguments;
};
struct ResponsesCompleted {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
};
struct ResponsesStopped {
  ChatGptFailure failure;
};
struct ResponsesIgnored {};
using ResponsesEvent = std::variant<ResponsesTextDelta, ResponsesThinkingDelta, ResponsesFunctionCall, ResponsesCompleted,
                                    ResponsesStopped, ResponsesIgnored>;

// A failed response (or an error event) that refused the request for the context size is the
// engine error carrying that refusal; any other stops the stream with the plan's text.
std::expected<ResponsesEvent, engine::EngineError> parse_responses_event(const SseFrame& frame);

}  // namespace corvanel::providers::chatgpt
