#include "bridge/stream_lines.h"

#include "base/json_read.h"
#include "bridge/transcript.h"

#include <simdjson.h>

namespace corvanel::bridge {
namespace {

const Json* stream_member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return find_member(*object, key);
}

std::optional<std::string> stream_string(const Json* object, std::string_view key) {
  const Json* value = stream_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> stream_count(const Json* object, std::string_view key) {
  const Json* value = stream_member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

StreamEvent parse_stream_event(const Json* event) {
  StreamEvent parsed;
  parsed.index = stream_count(event, "index").value_or(0);
  const std::string type = stream_string(event, "type").value_or("");
  if (type == "message_start") {
    parsed.kind = StreamEvent::Kind::message_start;
    const Json* message = stream_member(event, "message");
    if (const Json* usage = stream_member(message, "usage")) parsed.usage = read_cli_usage(*usage);
  } else if (type == "content_block_start") {
    parsed.kind = StreamEvent::Kind::content_block_start;
    const Json* block = stream_member(event, "content_block");
    const std::string kind = stream_string(block, "type").value_or("");
    if (kind == "text") {
      parsed.block = StreamEvent::Block::text;
    } else if (kind == "thinking") {
      parsed.block = StreamEvent::Block::thinking;
    } else if (kind == "tool_use" || kind == "mcp_tool_use") {
      parsed.block = StreamEvent::Block::tool_use;
      parsed.tool_use_id = stream_string(block, "id").value_or("");
      parsed.text = stream_string(block, "name").value_or("");
    }
  } else if (type == "content_block_delta") {
    parsed.kind = StreamEvent::Kind::content_block_delta;
    const Json* delta = stream_member(event, "delta");
    const std::string kind = stream_string(delta, "type").value_or("");
    if (kind == "text_delta") {
      parsed.delta = StreamEvent::Delta::text;
      parsed.text = stream_string(delta, "text").value_or("");
    } else if (kind == "thinking_delta") {
      parsed.delta = StreamEvent::Delta::thinking;
      parsed.text = stream_string(delta, "thinking").value_or("");
    } else if (kind == "input_json_delta") {
      parsed.delta = StreamEvent::Delta::input_json;
      parsed.text = stream_string(delta, "partial_json").value_or("");
    } else if (kind == "signature_delta") {
      parsed.delta = StreamEvent::Delta::signature;
    }
  } else if (type == "content_block_stop") {
    parsed.kind = StreamEvent::Kind::content_block_stop;
  } else if (type == "message_delta") {
    parsed.kind = StreamEvent::Kind::message_delta;
    parsed.stop_reason = stream_string(stream_member(event, "delta"), "stop_reason");
    if (const Json* usage = stream_member(event, "usage")) parsed.usage = read_cli_usage(*usage);
  } else if (type == "message_stop") {
    parsed.kind = StreamEvent::Kind::message_stop;
  }
  return parsed;
}

void parse_result_line(const Json& line, CliStreamLine& parsed) {
  parsed.subtype = stream_string(&line, "subtype").value_or("unknown");
  const Json* is_error = stream_member(&line, "is_error");
  const bool flagged = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
  parsed.is_error = parsed.subtype != "success" || flagged;
  const Json* result = stream_member(&line, "result");
  if (result != nullptr && result->is_string()) {
    if (!result->get_ref<const std::string&>().empty()) parsed.error_text = result->get<std::string>();
    return;
  }
  const Json* errors = stream_member(&line, "errors");
  if (errors == nullptr || !errors->is_array()) return;
  std::string joined;
  bool first = true;
  for (const Json& element : *errors) {
    std::optional<std::string> text;
    if (element.is_string()) text = element.get<std::string>();
    else text = stream_string(&element, "message");
    if (!text) continue;
    if (!first) joined += "; ";
    joined += *text;
    first = false;
  }
  if (!joined.empty()) parsed.error_text = std::move(joined);
}

void parse_assistant_line(const Json& line, CliStreamLine& parsed) {
  const Json* error = stream_member(&line, "error");
  if (error == nullptr) error = stream_member(stream_member(&line, "message"), "error");
  if (error == nullptr) return;
  if (error->is_object()) {
    if (const Json* type = find_member(*error, "type")) {
      if (type->is_string()) parsed.error_code = type->get<std::string>();
    } else {
      parsed.error_code = stream_string(error, "code");
    }
    parsed.error_text = stream_string(error, "message");
  } else if (error->is_string() && !error->get_ref<const std::string&>().empty()) {
    parsed.error_code = error->get<std::string>();
    parsed.error_text = assistant_error_text(line);
  }
}

// --- The fast path for stream events, nearly every line of a reply ---

using simdjson::dom::element;

std::optional<std::string_view> fast_string(element object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  element value;
  if (object.get_object().value_unsafe().at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::optional<element> fast_member(element object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  element value;
  if (object.get_object().value_unsafe().at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> fast_count(element object, std::string_view key) {
  auto value = fast_member(object, key);
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64().value_unsafe();
  if (value->is_int64()) {
    const std::int64_t signed_value = value->get_int64().value_unsafe();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

CliUsage fast_usage(element usage) {
  return CliUsage{fast_count(usage, "input_tokens"), fast_count(usage, "output_tokens"),
                  fast_count(usage, "cache_read_input_tokens"), fast_count(usage, "cache_creation_input_tokens")};
}

std::string owned(std::optional<std::string_view> text) { return text ? std::string(*text) : std::string(); }

// A stream_event line read with simdjson; none when the line is of another type (read by the
// general path), and malformed when it is not JSON.
enum class FastRead { done, other_type, malformed };
FastRead parse_stream_event_fast(std::string_view text, CliStreamLine& parsed) {
  thread_local simdjson::dom::parser parser;
  element line;
  if (parser.parse(text.data(), text.size()).get(line) != simdjson::SUCCESS) return FastRead::malformed;
  if (fast_string(line, "type") != "stream_event") return FastRead::other_type;
  parsed.kind = CliStreamLine::Kind::stream_event;
  StreamEvent& out = parsed.event;
  const auto event = fast_member(line, "event");
  if (!event) return FastRead::done;
  out.index = fast_count(*event, "index").value_or(0);
  const std::string_view type = fast_string(*event, "type").value_or("");
  if (type == "content_block_delta") {
    out.kind = StreamEvent::Kind::content_block_delta;
    const auto delta = fast_member(*event, "delta");
    const std::string_view kind = delta ? fast_string(*delta, "type").value_or("") : "";
    if (kind == "text_delta") {
      out.delta = StreamEvent::Delta::text;
      out.text = owned(fast_string(*delta, "text"));
    } else if (kind == "thinking_delta") {
      out.delta = StreamEvent::Delta::thinking;
      out.text = owned(fast_string(*delta, "thinking"));
    } else if (kind == "input_json_delta") {
      out.delta = StreamEvent::Delta::input_json;
      out.text = owned(fast_string(*delta, "partial_json"));
    } else if (kind == "signature_delta") {
      out.delta = StreamEvent::Delta::signature;
    }
  } else if (type == "content_block_start") {
    out.kind = StreamEvent::Kind::content_block_start;
    const auto block = fast_member(*event, "content_block");
    const std::string_view kind = block ? fast_string(*block, "type").value_or("") : "";
    if (kind == "text") {
      out.block = StreamEvent::Block::text;
    } else if (kind == "thinking") {
      out.block = StreamEvent::Block::thinking;
    } else if (kind == "tool_use" || kind == "mcp_tool_use") {
      out.block = StreamEvent::Block::tool_use;
      out.tool_use_id = owned(fast_string(*block, "id"));
      out.text = owned(fast_string(*block, "name"));
    }
  } else if (type == "content_block_stop") {
    out.kind = StreamEvent::Kind::content_block_stop;
  } else if (type == "message_start") {
    out.kind = StreamEvent::Kind::message_start;
    if (auto message = fast_member(*event, "message")) {
      if (auto usage = fast_member(*message, "usage")) out.usage = fast_usage(*usage);
    }
  } else if (type == "message_delta") {
    out.kind = StreamEvent::Kind::message_delta;
    if (auto delta = fast_member(*event, "delta")) {
      if (auto reason = fast_string(*delta, "stop_reason")) out.stop_reason = std::string(*reason);
    }
    if (auto usage = fast_member(*event, "usage")) out.usage = fast_usage(*usage);
  } else if (type == "message_stop") {
    out.kind = StreamEvent::Kind::message_stop;
  }
  return FastRead::done;
}

}  // namespace

CliUsage read_cli_usage(const Json& usage) {
  return CliUsage{stream_count(&usage, "input_tokens"), stream_count(&usage, "output_tokens"),
                  stream_count(&usage, "cache_read_input_tokens"), stream_count(&usage, "cache_creation_input_tokens")};
}

std::optional<std::string> assistant_error_text(const Json& line) {
  const Json* content = stream_member(stream_member(&line, "message"), "content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  for (const Json& block : *content) {
    if (stream_string(&block, "type") != "text") continue;
    auto text = stream_string(&block, "text");
    if (text && !text->empty()) return text;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<CliStreamLine> parse_cli_stream_event(std::string_view text) {
  {
    CliStreamLine fast;
    const FastRead read = parse_stream_event_fast(text, fast);
    if (read == FastRead::done) return fast;
    // Not a stream event, or a line the fast reader refused: the general reader decides.
  }
  Json line = Json::parse(text, nullptr, false);
  if (line.is_discarded()) {
    // A number that no double holds (a usage count of 1e400) is refused by both readers above,
    // yet the line is JSON: the count is unknown, the line stands.
    auto lenient = base::parse_json(text, base::UnheldNumbers::as_null);
    if (!lenient) return std::nullopt;
    line = std::move(*lenient);
  }
  CliStreamLine parsed;
  const std::string type = stream_string(&line, "type").value_or("");
  if (type == "stream_event") {
    parsed.kind = CliStreamLine::Kind::stream_event;
    parsed.event = parse_stream_event(stream_member(&line, "event"));
  } else if (type == "system") {
    parsed.subtype = stream_string(&line, "subtype").value_or("");
    parsed.kind = parsed.subtype == "init" ? CliStreamLine::Kind::system_init : CliStreamLine::Kind::system_line;
  } else if (type == "rate_limit_event") {
    parsed.kind = CliStreamLine::Kind::rate_limit_event;
  } else if (type == "assistant") {
    parsed.kind = CliStreamLine::Kind::assistant;
    parse_assistant_line(line, parsed);
  } else if (type == "user") {
    parsed.kind = CliStreamLine::Kind::user_tool_results;
    const Json* content = stream_member(stream_member(&line, "message"), "content");
    if (content != nullptr && content->is_array()) {
      for (const Json& block : *content) {
        if (stream_string(&block, "type") != "tool_result") continue;
        if (auto id = stream_string(&block, "tool_use_id")) parsed.tool_use_ids.push_back(std::move(*id));
      }
    }
  } else if (type == "result") {
    parsed.kind = CliStreamLine::Kind::result;
    parse_result_line(line, parsed);
  }
  return parsed;
}

std::expected<engine::StopReason, std::string> check_stop_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::unexpected(std::string("message ended with no stop reason"));
  if (*reason == "end_turn" || *reason == "pause_turn" || *reason == "stop_sequence") return engine::StopReason::stop;
  if (*reason == "max_tokens") return engine::StopReason::length;
  if (*reason == "tool_use") return engine::StopReason::tool_use;
  if (*reason == "refusal") return std::unexpected(std::string("model refused"));
  return std::unexpected("unrecognized stop reason: " + *reason);
}

std::optional<ControlLine> parse_control_line(std::string_view text) {
  if (text.find("\"control_") == std::string_view::npos) return std::nullopt;
  Json line = Json::parse(text, nullptr, false);
  if (line.is_discarded()) return std::nullopt;
  const auto type = stream_string(&line, "type");
  if (!type) return std::nullopt;
  if (*type == "control_request") {
    return ControlLine{ControlLine::Kind::request, stream_string(&line, "request_id").value_or(""), std::nullopt, false};
  }
  if (*type == "control_response") {
    const Json* response = stream_member(&line, "response");
    if (response == nullptr || !response->is_object()) return std::nullopt;
    auto id = stream_string(response, "request_id");
    if (!id) return std::nullopt;
    ControlLine parsed{ControlLine::Kind::response, std::move(*id), std::nullopt, false};
    if (const Json* payload = find_member(*response, "response")) parsed.payload = *payload;
    parsed.success = stream_string(response, "subtype") == "success";
    return parsed;
  }
  if (type->size() >= 8 && type->starts_with("control_")) return ControlLine{};
  return std::nullopt;
}

std::string send_control_request(std::string_view request_id, std::string_view subtype) {
  Json request = Json::object();
  request["subtype"] = subtype;
  if (subtype == "get_context_usage") request["detail"] = "summary";
  Json line = Json::object();
  line["type"] = "control_request";
  line["request_id"] = request_id;
  line["request"] = std::move(request);
  return encode_json_line(line);
}

std::string reject_control_request(std::string_view request_id) {
  Json response = Json::object();
  response["subtype"] = "error";
  response["request_id"] = request_id;
  response["error"] = "not supported by this host";
  Json line = Json::object();
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return encode_json_line(line);
}

std::optional<std::uint64_t> read_context_max_tokens(const Json& payload) {
  const Json* max = stream_member(&payload, "maxTokens");
  if (max == nullptr || !max->is_number_integer()) return std::nullopt;
  constexpr std::uint64_t kLargestSafe = 9'007'199'254'740'991ULL;
  if (max->is_number_unsigned()) {
    const auto value = max->get<std::uint64_t>();
    if (value >= 1 && value <= kLargestSafe) return value;
    return std::nullopt;
  }
  const auto value = max->get<std::int64_t>();
  if (value >= 1 && static_cast<std::uint64_t>(value) <= kLargestSafe) return static_cast<std::uint64_t>(value);
  return std::nullopt;
}

}  // namespace corvanel::bridge
