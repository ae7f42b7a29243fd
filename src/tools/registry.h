#pragma once
// The contract between every agent tool and the loops that drive model calls.
//
// An `AgentTool` is a shared, thread-safe object: the teaching tools of a turn, the tools of a
// background job, the graph tools of the identity audit. A `ToolRegistry` is the ordered set
// one turn, job or run offers its model; it is filled once and then only read.
//
//   ToolRegistry registry;
//   register_tool(registry, std::make_shared<ProbeTool>(...));
//   if (auto tool = find_tool(registry, call.name)) {
//     ToolReply reply = co_await (*tool)->call(std::move(call.arguments), cancel);
//     ToolOutput output = tool_result_output(std::move(reply));
//   }
//
// A tool never fails outside its reply: every refusal is a `ToolReply` with `is_error` set,
// whose text tells the model what to do next.
#include "base/async/cancel.h"
#include "base/json.h"
#include "engine/engine.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::tools {

// How the turn loop treats a call.
enum class ToolKind : std::uint8_t {
  ordinary = 0,             // run, record the result, continue the step loop
  learner_interactive = 1,  // run; a successful call ends the turn and waits for the learner
  job_dispatch = 2,         // not run: handed to the job dispatcher
};

struct ImagePart {
  std::string media_type;   // "image/png"
  std::string data_base64;  // standard Base64
};

struct TextBody {
  std::string text;
};
struct JsonBody {
  Json value;
};
struct TextWithImagesBody {
  std::string text;
  std::vector<ImagePart> images;
};
using ToolReplyBody = std::variant<TextBody, JsonBody, TextWithImagesBody>;

// What a call yields. `details` is for the user interface and later scans of the
// transcript (null: none); `body` is what the model reads.
struct ToolReply {
  Json details;
  ToolReplyBody body;
  bool is_error = false;
};

// Shorthands for the common replies: a text for the model, optionally with details.
ToolReply text_reply(std::string text, Json details = nullptr);
ToolReply error_reply(std::string text, Json details = nullptr);
ToolReply json_reply(Json value, Json details = nullptr);

struct TextContent {
  std::string text;
};
using ContentPart = std::variant<TextContent, ImagePart>;

// What the loops record for one call: the toolResult message's content, details and flag.
struct ToolOutput {
  std::vector<ContentPart> content;
  Json details;
  bool is_error = false;
};

using ToolDefinition = engine::ToolDefinition;

inline constexpr std::chrono::seconds kDefaultToolTimeout{30};

class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // A new JSON Schema of the argument object on every call.
  virtual Json input_schema() const = 0;
  virtual ToolKind kind() const { return ToolKind::ordinary; }
  // Declared by every tool; nothing in the system reads it.
  virtual bool flag() const { return false; }
  virtual std::chrono::milliseconds timeout() const { return kDefaultToolTimeout; }
  // The work happens while the caller drives the computation; the caller keeps the tool's
  // handle alive until it completes. The runner, not the tool, enforces cancellation and the
  // time-out.
  virtual boost::asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal cancel) const = 0;
};

// A tool whose work never waits: its reply is `answer`, computed when the caller drives the
// call's computation.
class ImmediateTool : public AgentTool {
 public:
  boost::asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal cancel) const final;
  // The reply without the coroutine frame, on the calling thread.
  virtual ToolReply answer(const Json& arguments) const = 0;
};

using ToolHandle = std::shared_ptr<const AgentTool>;

// Tools in registration order. Names are not checked: with two tools of one name, the
// first registered is found.
struct ToolRegistry {
  std::vector<ToolHandle> tools;
};

void register_tool(ToolRegistry& registry, ToolHandle tool);
// The first tool whose name equals `name` byte for byte.
std::optional<ToolHandle> find_tool(const ToolRegistry& registry, std::string_view name);
std::vector<ToolDefinition> tool_definitions(const ToolRegistry& registry);
std::vector<std::string> tool_names(const ToolRegistry& registry);

// A `Json` body of a string renders as the string's characters; any other value as compact
// JSON; images follow the text part in order.
ToolOutput tool_result_output(ToolReply reply);
// One text part holding `message`, null details, the error flag set.
ToolOutput tool_error_output(std::string message);
ToolReply with_details(ToolReply reply, Json details);
// The body becomes text plus `images`; earlier images are dropped, a `Json` body becomes its
// compact JSON text.
ToolReply with_images(ToolReply reply, std::vector<ImagePart> images);

}  // namespace corvanel::tools
