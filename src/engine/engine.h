#pragma once
// The one interface behind every model call. An `Engine` stands for one provider and one
// model; `run` takes an `EngineRequest` and returns at once the receiving end of a
// 256-slot channel of `EngineEvent`s: Started first, then text, thinking and context-window
// events in arrival order, then exactly one Done or Failed, then the channel closes.
//
//   auto events = engine->run(std::move(request));
//   while (auto event = co_await events.receive()) {
//     if (auto* delta = std::get_if<TextDelta>(&event->value)) show(delta->text);
//     if (event->is_terminal()) break;        // nothing after the first Done or Failed is read
//   }
//
// A channel that closes before a terminal event means the call failed. Callers and engines
// include base/async/channel.h themselves: this header only names the channel's ends.
#include "base/async/cancel.h"
#include "base/async/channel_fwd.h"
#include "base/json.h"
#include "engine/model_info.h"
#include "store/thinking_level.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::engine {

using store::ThinkingLevel;

inline constexpr std::size_t kEngineChannelSlots = 256;

enum class InputKind { text, image };

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;
};

struct EngineDescriptor {
  std::string provider;
  std::string model;
  std::string label;
  // The address the engine sends to where the learner sets it (the custom endpoint's base
  // URL); empty for an engine whose address is fixed.
  std::string endpoint = {};
};

struct EngineCapabilities {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::vector<InputKind> inputs;
  std::vector<ThinkingLevel> thinking_levels;
};

// What an HTTP engine knows of its model.
struct ModelSpec {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<ModelPricing> pricing;
  std::string id;
  std::string label;
  std::vector<InputKind> inputs{InputKind::text};
  std::vector<ThinkingLevel> thinking_levels{ThinkingLevel::off};
  ThinkingStyle thinking_style = ThinkingStyle::budget;  // read by the Anthropic wire only
};

EngineCapabilities spec_capabilities(const ModelSpec& spec);
// Whether the model reads images beside text.
bool takes_images(const EngineCapabilities& capabilities);

struct ToolResultText {
  std::string text;
};
struct ToolResultImage {
  std::string media_type;
  std::string data;  // base64
};
using ToolResultItem = std::variant<ToolResultText, ToolResultImage>;

struct TextPart {
  std::string text;
};
// `signature` is the provider's seal over the thinking (Anthropic): with thinking on, the
// thinking of the current tool loop must go back to it unchanged, sealed. `redacted` holds the
// opaque data of thinking the provider sent encrypted (its text then empty), which goes back as
// it came.
struct ThinkingPart {
  std::string text;
  std::optional<std::string> signature{};
  std::optional<std::string> redacted{};
};
struct ImagePart {
  std::string media_type;
  std::string data;  // base64
};
struct ToolCallPart {
  std::string id;
  std::string name;
  Json arguments;
};
struct ToolResultPart {
  std::string tool_call_id;
  std::string tool_name;
  std::vector<ToolResultItem> content;
  bool is_error = false;
};
using EnginePart = std::variant<TextPart, ThinkingPart, ImagePart, ToolCallPart, ToolResultPart>;

enum class MessageRole { user, assistant };

struct EngineMessage {
  std::vector<EnginePart> parts;
  MessageRole role = MessageRole::user;
};

class Engine;

// A request's body as one engine sends it, made before the call (`Engine::encode_ahead`), so
// that the call itself only sends it: a turn's first request is encoded while the learner's
// input is still being written.
struct EncodedBody {
  const Engine* engine = nullptr;  // the engine that made it; another encodes the request itself
  std::string body;
};

// What a request holds, in estimated tokens, by what takes the room: what a refusal for the
// context size tells the learner of it, and whether a summary can help.
struct RequestShares {
  std::uint64_t instructions = 0;  // the system prompt and the tool definitions
  std::uint64_t history = 0;       // the messages before the learner's newest: what a summary folds
  std::uint64_t message = 0;       // the learner's newest message and what the turn added since
  bool operator==(const RequestShares&) const = default;
};

struct EngineRequest {
  std::string model;
  std::vector<EngineMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<std::string> system;
  std::optional<std::string> chat_id;
  base::CancelSignal cancel;
  std::optional<ThinkingLevel> thinking_level;
  // A cap on the reply below the model's own largest (a summary that must fit a small window),
  // or nothing: the model's own.
  std::optional<std::uint64_t> max_output_tokens;
  // The prompt in the endpoint's own counts as the caller reckons it from what the endpoint
  // counted on the chat's earlier requests, or nothing: the reply's room in a stated window is
  // fitted to this when given (smaller than the body's estimate too), else to that estimate.
  std::optional<std::uint64_t> counted_prompt_tokens;
  // The window the reply's room is fitted in when it is smaller than the model's stated one
  // (one the endpoint named in a refusal, which the chat is planned in), or nothing: the
  // stated one.
  std::optional<std::uint64_t> context_window;
  // The body made ahead from this very request, or nothing: the engine encodes it.
  std::optional<EncodedBody> encoded;
  // The shares measured from this very request, or nothing: request_shares measures them. A
  // step's estimate is a pass over every message, and the not-sent check and the relay both
  // ask for it.
  std::optional<RequestShares> shares;
};

struct EngineUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  bool operator==(const EngineUsage&) const = default;
};

// The usage of a wire whose prompt count includes its cached tokens (OpenAI's): the cached
// ones are taken out of the input, since the system counts them apart, as Anthropic's wire
// does, and adds the two where it prices a call or measures a chat's context.
EngineUsage usage_with_cached_prompt_share(std::uint64_t prompt_tokens, std::uint64_t output_tokens,
                                           std::uint64_t cached_tokens);

enum class StopReason { stop, length, tool_use, aborted, error };
// "stop", "length", "toolUse", "aborted", "error".
std::string_view stop_reason_name(StopReason reason);

struct EngineReply {
  std::optional<std::uint64_t> cost;  // millionths of a US dollar
  EngineUsage usage;
  std::vector<EnginePart> parts;
  std::optional<StopReason> stop_reason;
};

enum class EngineErrorKind { cancelled, auth, rate_limit, overloaded, invalid_request, other };
std::string_view to_string(EngineErrorKind kind);

// An endpoint's refusal of a request that outgrew its context: the window it holds and the
// prompt it counted, each when its answer named it.
struct ContextRefusal {
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> prompt_tokens;
  bool operator==(const ContextRefusal&) const = default;
};

struct EngineError {
  std::string message;
  EngineErrorKind kind = EngineErrorKind::other;
  // Present when the endpoint refused the request for its context size.
  std::optional<ContextRefusal> context_refusal;
  // The endpoint refused the images the request carried: its model takes none.
  bool images_refused = false;
  bool operator==(const EngineError&) const = default;
};

// "request was aborted", kind cancelled.
EngineError aborted_request_error();

struct Started {};
struct TextDelta {
  std::string text;
};
struct ThinkingDelta {
  std::string text;
};
struct ContextWindow {
  std::uint64_t tokens = 0;
};
struct Done {
  EngineReply reply;
  StopReason stop_reason = StopReason::stop;
};
struct Failed {
  EngineReply reply;
  EngineError error;
};

struct EngineEvent {
  std::variant<Started, TextDelta, ThinkingDelta, ContextWindow, Done, Failed> value;
  bool is_terminal() const { return value.index() >= 4; }
};

using EngineEvents = base::Receiver<EngineEvent>;
using EngineEventSender = base::Sender<EngineEvent>;

// The call's price in millionths of a US dollar: tokens times prices per million, rounded
// half away from zero, clamped to [0, 2^64 - 1]; absent without pricing.
std::optional<std::uint64_t> call_cost(const EngineUsage& usage, const std::optional<ModelPricing>& pricing);

// Shared, immutable after construction, safe to call from any task at once.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual EngineDescriptor describe() const = 0;
  virtual EngineCapabilities capabilities() const = 0;
  virtual std::optional<ModelPricing> pricing() const = 0;
  // Never fails and never waits for the network: every failure arrives as the Failed event.
  virtual EngineEvents run(EngineRequest request) const = 0;
  // The body `run` would send for `request`, for its `encoded`; nothing from an engine that
  // sends no body of its own (a program, a relay to another engine passes it on). Sends nothing.
  virtual std::optional<EncodedBody> encode_ahead(const EngineRequest& request) const { return std::nullopt; }
};

using EnginePtr = std::shared_ptr<const Engine>;

}  // namespace corvanel::engine
