#include "support/transcripts.h"

#include "store/session/record_json.h"

#include <stdexcept>

namespace corvanel::testing {

Json assistant(std::string id, std::vector<Json> blocks, std::string stop_reason, bool error) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["id"] = std::move(id);
  message["content"] = Json(std::move(blocks));
  if (!stop_reason.empty()) message["stopReason"] = std::move(stop_reason);
  if (error) message["errorMessage"] = "provider failed";
  return message;
}

Json text_block(std::string text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

Json tool_call(std::string id, std::string name, Json arguments) {
  Json block = Json::object();
  block["type"] = "toolCall";
  block["id"] = std::move(id);
  block["name"] = std::move(name);
  block["arguments"] = std::move(arguments);
  return block;
}

Json tool_result(std::string id, std::string call_id, std::string tool_name, Json details, bool is_error) {
  Json message = Json::object();
  message["role"] = "toolResult";
  message["id"] = std::move(id);
  message["toolCallId"] = std::move(call_id);
  message["toolName"] = std::move(tool_name);
  message["content"] = Json::array({text_block(is_error ? "refused" : "ok")});
  if (!details.is_null()) message["details"] = std::move(details);
  message["isError"] = is_error;
  return message;
}

Json user(std::string id, std::string text) {
  Json message = Json::object();
  message["role"] = "user";
  message["id"] = std::move(id);
  message["content"] = std::move(text);
  return message;
}

Json marker(std::string id, std::string custom_type) {
  Json message = Json::object();
  message["role"] = "custom";
  message["id"] = std::move(id);
  message["customType"] = std::move(custom_type);
  message["content"] = "";
  message["display"] = false;
  return message;
}

store::session::SessionRecord session_with(std::vector<Json> messages, std::optional<std::string> kind) {
  Json record = Json::object();
  record["id"] = kChat;
  record["title"] = "test";
  if (kind) record["kind"] = *kind;
  record["messages"] = Json(std::move(messages));
  auto parsed = store::session::parse_session_record(record.dump());
  if (!parsed) throw std::runtime_error("test transcript does not read: " + parsed.error().text());
  return std::move(*parsed);
}

}  // namespace corvanel::testing
