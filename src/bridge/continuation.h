#pragma once
// Whether a step's request continues a held session: the same launch settings, the held
// transcript as its start, and after it nothing but the results of exactly the held calls.
#include "bridge/session.h"
#include "engine/engine.h"

#include <optional>
#include <string>
#include <vector>

namespace corvanel::bridge {

// What a resumed step hands one waiting MCP call.
struct CollectedResult {
  std::string tool_use_id;
  std::vector<engine::ToolResultItem> content;
  bool is_error = false;
};

// The tool-use ids of the trailing user messages made only of tool results (later messages
// first); absent when there are none.
std::optional<std::vector<std::string>> answered_tool_call_ids(const std::vector<engine::EngineMessage>& messages);

// Equal roles and parts; tool-call arguments compare as JSON where 1 and 1.0 differ.
bool messages_equal(const engine::EngineMessage& a, const engine::EngineMessage& b);

// The results to deliver when the request continues the held session, in message and part
// order; nothing when it does not.
std::optional<std::vector<CollectedResult>> check_session_continuation(
    const HeldState& held, const CliLaunchSpec& spec, const std::vector<engine::EngineMessage>& messages);

}  // namespace corvanel::bridge
