#pragma once
// The Anthropic Messages wire: the request body, the reading of streamed events, the stream
// state of one call, stop reasons and errors.
#include "base/json.h"
#include "engine/engine.h"
#include "engine/reply_bound.h"
#include "providers/sse_reader.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::providers::anthropic {

// With thinking on, the signed and the redacted thinking parts of assistant messages go back
// with the conversation, unchanged (the API requires those of the current tool loop); without
// it, none do. A request that continues a tool loop whose first reply does not open with such a
// part (thinking an older build kept as text only, or another provider's) asks for no thinking
// with a budget: the API refuses that loop with thinking enabled, and takes it without. Its
// max_tokens is lowered to what the window leaves beside the prompt (the model's, or the smaller
// one the request names), never below the shortest reply.
Json build_anthropic_request(const engine::ModelSpec& spec, const engine::EngineRequest& request);
// The same body as its compact wire text.
std::string encode_anthropic_request(const engine::ModelSpec& spec, const engine::EngineRequest& request);
// The bytes the reply to `request` may hold: its bound at the max_tokens asked for before the
// window's fitting.
std::size_t anthropic_reply_bound(const engine::ModelSpec& spec, const engine::EngineRequest& request);
// The token budget a level asks of a budget-style model, before the cap by max_tokens.
std::uint64_t thinking_budget(engine::ThinkingLevel level);

struct AnthropicUsage {
  std::optional<std::uint64_t> input, output, cache_read, cache_write;
};
AnthropicUsage parse_anthropic_usage(const Json& value);

struct BlockText {};
struct BlockThinking {};
struct BlockToolUse {
  std::string id;
  std::string name;
};
// Thinking the API sent encrypted: its data goes back as it came.
struct BlockRedactedThinking {
  std::string data;
};
struct BlockOther {};
using BlockStart = std::variant<BlockText, BlockThinking, BlockToolUse, BlockRedactedThinking, BlockOther>;

enum class DeltaKind { text, thinking, signature, tool_arguments, other };

struct MessageStart {
  AnthropicUsage usage;
};
struct MessageDelta {
  AnthropicUsage usage;
  std::optional<std::string> stop_reason;
};
struct ContentBlockStart {
  std::uint64_t index = 0;
  BlockStart block;
};
struct ContentBlockDelta {
  std::uint64_t index = 0;
  DeltaKind kind = DeltaKind::other;
  std::string text;
};
struct ContentBlockStop {
  std::uint64_t index = 0;
};
struct MessageStop {};
struct StreamError {
  engine::EngineError error;
};
struct Ignored {};
struct Malformed {
  engine::EngineError error;
};
using AnthropicEvent = std::variant<MessageStart, MessageDelta, ContentBlockStart, ContentBlockDelta, ContentBlockStop,
                                    MessageStop, StreamError, Ignored, Malformed>;

AnthropicEvent parse_anthropic_event(const SseFrame& frame);
std::expected<engine::StopReason, engine::EngineError> anthropic_stop_reason(const std::optional<std::string>& reason);
engine::EngineError anthropic_error(const Json& error, std::optional<int> status);
engine::EngineError anthropic_http_error(int status, std::string_view body);

// The running state of one call, kept under `bound` bytes (engine/reply_bound.h): the event
// that passes it keeps what fits and ends the call as Done with stop reason length, with the
// text, thinking and finished tool calls that came (a tool call still open is dropped).
class AnthropicAccumulator {
 public:
  explicit AnthropicAccumulator(std::size_t bound = engine::kReplyCeilingBytes) : budget_(bound) {}
  // What applying an event did.
  struct Step {
    std::optional<engine::EngineEvent> delta;   // a text or thinking delta to forward
    std::optional<engine::EngineEvent> ending;  // Done or Failed: the call ends
  };
  Step apply(AnthropicEvent event, const std::optional<engine::ModelPricing>& pricing);
  engine::EngineEvent failed(engine::EngineError error, const std::optional<engine::ModelPricing>& pricing) const;
  // Whether the reply passed its bound (the call has then ended).
  bool cut() const { return budget_.cut(); }

 private:
  struct Open {
    enum class Kind { text, thinking, tool_use, other } kind = Kind::other;
    std::size_t part = 0;
    std::string id, name, arguments;
  };
  engine::EngineReply reply(const std::optional<engine::ModelPricing>& pricing) const;
  engine::EngineEvent cut_short(const std::optional<engine::ModelPricing>& pricing) const;
  void take_usage(const AnthropicUsage& usage);
  std::optional<engine::EngineError> close_block(std::uint64_t index);

  engine::EngineUsage usage_;
  std::vector<engine::EnginePart> content_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, Open> open_;
  std::size_t tool_calls_ = 0;
  engine::ReplyBudget budget_;
};

}  // namespace corvanel::providers::anthropic
