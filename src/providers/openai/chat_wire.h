#pragma once
// The OpenAI-compatible chat-completions wire: the request body, the reading of streamed
// chunks, finish reasons and endpoint errors, and the assembly of the reply.
#include "base/json.h"
#include "engine/engine.h"
#include "engine/reply_bound.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::providers::openai {

// The request body as a value, and the same body as its compact wire text.
Json build_chat_completions_request(const engine::ModelSpec& spec, const engine::EngineRequest& request);
std::string encode_chat_completions_request(const engine::ModelSpec& spec, const engine::EngineRequest& request);

// The bytes the reply to `request` may hold: its bound at the max_tokens the body asks for
// (before the window's fitting lowers it), or the ceiling when the body asks for none.
std::size_t chat_completions_reply_bound(const engine::ModelSpec& spec, const engine::EngineRequest& request);

struct ToolCallFragment {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};

struct ChatChunk {
  bool usage_present = false;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::vector<ToolCallFragment> tool_calls;
  std::optional<std::string> finish_reason;
};

struct EndMarker {};
using ChunkResult = std::variant<EndMarker, ChatChunk, engine::EngineError>;

ChunkResult parse_chat_completions_chunk(std::string_view data);
std::expected<engine::StopReason, engine::EngineError> chat_finish_reason(const std::optional<std::string>& reason);
engine::EngineError endpoint_error(const Json* error, std::optional<int> status);
engine::EngineError chat_http_error(int status, std::string_view body);

// The running state of one streamed answer, kept under `bound` bytes (engine/reply_bound.h).
class ChatCompletionsAccumulator {
 public:
  explicit ChatCompletionsAccumulator(std::size_t bound = engine::kReplyCeilingBytes) : budget_(bound) {}
  // Applies a chunk; `deltas` receives the text and thinking events it yields, in order. A
  // chunk that passes the bound keeps what fits and cuts the reply: nothing more is applied.
  void apply(ChatChunk chunk, std::vector<engine::EngineEvent>& deltas);
  // Whether the reply passed its bound: it is over, whatever the stream still sends.
  bool cut() const { return budget_.cut(); }
  // The final event: Done, or Failed with what arrived (text, thinking, usage, cost). A cut
  // reply is Done with stop reason length, keeping its text, thinking and the tool calls whose
  // arguments arrived whole.
  engine::EngineEvent finish(const std::optional<engine::ModelPricing>& pricing) const;
  // A Failed event with what arrived so far.
  engine::EngineEvent failed(engine::EngineError error, const std::optional<engine::ModelPricing>& pricing) const;

 private:
  struct Call {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;
  };
  engine::EngineReply partial(const std::optional<engine::ModelPricing>& pricing) const;

  std::optional<std::size_t> text_part_;
  std::optional<std::size_t> thinking_part_;
  std::vector<engine::EnginePart> content_;
  std::optional<std::string> finish_reason_;
  std::map<std::uint64_t, Call> calls_;
  engine::EngineUsage usage_;
  engine::ReplyBudget budget_;
};

}  // namespace corvanel::providers::openai
