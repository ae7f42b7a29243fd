/*
 * Turns each failure of a bridge step into a kind for code to branch on and a finished sentence
 * for people to read. BridgeError has a private constructor, so its factory functions are where a
 * kind is paired with its wording. A tool-protocol failure starts as a ToolBatchError and is
 * wrapped by tool_batch_failed.
 */
#include "bridge/errors.h"

namespace corvanel::bridge {

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new kind that lacks a text. tool_name is read for just two kinds.
std::string ToolBatchError::text() const {
  switch (kind) {
    case ToolBatchErrorKind::missing_tool_use_id:
      return "tool call carried no usable tool-use id (CLI compatibility error)";
    case ToolBatchErrorKind::reused_tool_use_id:
      return "tool call reused a tool-use id already seen this turn (CLI compatibility error)";
    case ToolBatchErrorKind::undeclared_tool:
      return "undeclared tool: " + tool_name;
    case ToolBatchErrorKind::unsupported_native_tool:
      return "unsupported native tool call: " + tool_name;
    case ToolBatchErrorKind::invalid_batch:
      return "invalid tool batch";
    case ToolBatchErrorKind::intent_mismatch:
      return "MCP call does not match its streamed tool intent";
    case ToolBatchErrorKind::moved_on_while_waiting:
      return "CLI moved on while harness tool calls were waiting";
    case ToolBatchErrorKind::moved_on_without_admitting:
      return "CLI moved on without admitting its tool calls";
    case ToolBatchErrorKind::refused_before_admission:
      return "CLI refused a harness tool call before MCP admission";
    case ToolBatchErrorKind::intent_arguments_not_json:
      return "tool intent arguments did not parse as JSON";
  }
  // Reached when kind holds a value outside the listed enumerators; it gives the same text as
  // invalid_batch.
  return "invalid tool batch";
}

BridgeError BridgeError::cli_not_found(std::string path) {
  return {BridgeErrorKind::cli_not_found, "CLI not found at " + path};
}
BridgeError BridgeError::cli_start_failed(std::string detail) {
  return {BridgeErrorKind::cli_start_failed, "CLI failed to start: " + detail};
}
BridgeError BridgeError::update_required(std::string found, std::string pinned) {
  return {BridgeErrorKind::update_required, "Claude CLI update required: found " + found + ", Corvanel pins " + pinned};
}
BridgeError BridgeError::version_unchecked(std::string detail) {
  return {BridgeErrorKind::version_unchecked,
          "Claude CLI version could not be checked \u2014 check the installation (" + detail + ")"};
}
BridgeError BridgeError::not_signed_in() {
  return {BridgeErrorKind::not_signed_in, "not signed in to Claude \u2014 connect Claude in Corvanel's settings"};
}
BridgeError BridgeError::malformed_stream() { return {BridgeErrorKind::malformed_stream, "malformed stream output"}; }
// The code is a string because a program ended by a signal has no number: "1" reads as "(exit 1)"
// and "signal" as "(exit signal)".
BridgeError BridgeError::cli_exited(std::string code) {
  return {BridgeErrorKind::cli_exited, "CLI exited unexpectedly (exit " + code + ")"};
}
BridgeError BridgeError::aborted() { return {BridgeErrorKind::aborted, "request was aborted"}; }
// Only the rendered text survives the wrapping. A caller that needs the ToolBatchErrorKind or the
// tool name must look at them before this call.
BridgeError BridgeError::tool_batch_failed(ToolBatchError error) {
  return {BridgeErrorKind::tool_batch_failed, error.text()};
}
BridgeError BridgeError::cli_failed(std::string text) { return {BridgeErrorKind::cli_failed, "CLI failed: " + text}; }
// For expected 3 and arrived 2 the text says that not all 3 tool calls were delivered and puts "2
// arrived" in brackets. Swapping the two arguments would still compile.
BridgeError BridgeError::incomplete_delivery(std::uint64_t expected, std::uint64_t arrived) {
  return {BridgeErrorKind::incomplete_delivery, "the Claude CLI did not deliver all " + std::to_string(expected) +
                                                    " tool calls of its batch (" + std::to_string(arrived) +
                                                    " arrived) \u2014 retry the turn"};
}
BridgeError BridgeError::setup_failed(std::string detail) {
  return {BridgeErrorKind::setup_failed, "turn setup failed: " + detail};
}

}  // namespace corvanel::bridge
