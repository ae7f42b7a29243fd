#pragma once
// What one line of the program's stream-json output says, and the control protocol's lines
// (requests and answers between the bridge and the program over the same pipes).
#include "base/json.h"
#include "bridge/errors.h"
#include "engine/engine.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::bridge {

struct CliUsage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_creation;
};
CliUsage read_cli_usage(const Json& usage);

struct StreamEvent {
  enum class Kind { message_start, content_block_start, content_block_delta, content_block_stop, message_delta,
                    message_stop, other };
  enum class Block { text, thinking, tool_use, other };
  enum class Delta { text, thinking, input_json, signature, other };
  Kind kind = Kind::other;
  std::uint64_t index = 0;
  Block block = Block::other;
  Delta delta = Delta::other;
  std::string text;          // a delta's text, or a tool use's name
  std::string tool_use_id;   // content_block_start of a tool use
  std::optional<std::string> stop_reason;
  CliUsage usage;
};

struct CliStreamLine {
  enum class Kind { stream_event, system_init, system_line, rate_limit_event, assistant, user_tool_results, result,
                    unrecognised };
  Kind kind = Kind::unrecognised;
  StreamEvent event;
  std::string subtype;                    // system and result lines
  std::optional<std::string> error_code;  // assistant lines
  std::optional<std::string> error_text;  // assistant lines; a result line's text
  bool is_error = false;                  // result lines
  std::vector<std::string> tool_use_ids;  // user lines
};

// None when the line is not JSON.
std::optional<CliStreamLine> parse_cli_stream_event(std::string_view line);

// The text of the first text block of the assistant line's message when it is not empty.
std::optional<std::string> assistant_error_text(const Json& line);

// The step's stop reason from the program's, or the error text of a reason that is none.
std::expected<engine::StopReason, std::string> check_stop_reason(const std::optional<std::string>& reason);

// A control line.
struct ControlLine {
  enum class Kind { request, response, other };
  Kind kind = Kind::other;
  std::string request_id;
  std::optional<Json> payload;
  bool success = false;
};
std::optional<ControlLine> parse_control_line(std::string_view line);

std::string send_control_request(std::string_view request_id, std::string_view subtype);
std::string reject_control_request(std::string_view request_id);
std::optional<std::uint64_t> read_context_max_tokens(const Json& payload);

}  // namespace corvanel::bridge
