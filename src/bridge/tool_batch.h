#pragma once
// The tool calls of one step: the tool_use blocks the program streams (intents), the MCP
// calls that reach the tool server (admitted, then matched with their intent), and what the
// tool server and the session hand each other. A step ends with its tool calls once every
// intent has its call; the calls then wait for their results in the session.
#include "base/async/channel.h"
#include "base/json.h"
#include "bridge/errors.h"
#include "engine/engine.h"

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvanel::bridge {

struct ToolIntent {
  std::string id;
  std::string name;  // without the "mcp__<server>__" prefix
  Json arguments;
};

struct AdmittedCall {
  std::string id;
  std::string name;
  Json arguments;
};

struct ToolBatch {
  std::vector<ToolIntent> intents;
  std::vector<AdmittedCall> admitted;
  std::vector<AdmittedCall> matched;
  std::set<std::string, std::less<>> declared;
  std::set<std::string, std::less<>> cancelled;
  std::set<std::string, std::less<>> admitted_ids;
  bool sealed = false;
};

// What the turn side answers a waiting MCP call.
struct ToolCallOutput {
  std::vector<engine::ToolResultItem> content;
  bool is_error = false;
};
struct ToolCallRefused {
  std::string text;
};
struct ToolCallClosed {};
using ToolCallReply = std::variant<ToolCallOutput, ToolCallRefused, ToolCallClosed>;

// A tools/call of the program, handed to the session.
struct PendingToolCall {
  std::string name;
  std::optional<std::string> tool_use_id;
  Json arguments;
  base::Sender<ToolCallReply> reply;  // one reply at most; dropped without one counts as closed
};
struct ToolCallCancel {
  std::string tool_use_id;
};
using ToolServerMessage = std::variant<PendingToolCall, ToolCallCancel>;

inline constexpr std::size_t kCallChannelSlots = 64;

// JSON equality where 1 and 1.0 differ and object keys may stand in any order.
bool tool_json_equal(const Json& a, const Json& b);

ToolBatch new_tool_batch(const std::vector<engine::ToolDefinition>& tools);
std::expected<void, ToolBatchError> admit_tool_call(ToolBatch& batch, const std::optional<std::string>& id,
                                                    const std::string& name, const Json& arguments);
void cancel_tool_call(ToolBatch& batch, const std::string& id);
std::expected<void, ToolBatchError> seal_tool_batch(ToolBatch& batch);
std::expected<std::vector<AdmittedCall>, ToolBatchError> match_admitted_calls(ToolBatch& batch);
// Sealed, with intents and matched calls, and a matched call for every intent.
bool tool_batch_complete(const ToolBatch& batch);
// Pairs what can be paired; tool_use when the batch is complete, else none.
std::expected<std::optional<engine::StopReason>, ToolBatchError> tool_batch_status(ToolBatch& batch);
// The streamed text and thinking, then one tool call per matched call when stopping for tools.
std::vector<engine::EnginePart> finish_tool_step(std::vector<engine::EnginePart> content, const ToolBatch& batch,
                                                 engine::StopReason reason);
std::optional<ToolBatchError> check_refused_tool_call(const ToolBatch& batch, const std::string& id);
void reset_tool_batch(ToolBatch& batch);

}  // namespace corvanel::bridge
