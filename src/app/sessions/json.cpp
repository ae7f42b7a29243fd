/*
 * Turns stored messages and content blocks into compact JSON text appended to the caller's string,
 * and reads a thinking level from a request value. Failures of the reading come back as text, and
 * both accepted forms of a level end in the same name lookup.
 */
#include "app/sessions/json.h"

#include "store/session/record_json.h"

namespace corvanel::app {
namespace {

constexpr const char* kLevelNames = "`off`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`";

// Indent -1 keeps the text on one line. The replace handler puts U+FFFD in place of invalid UTF-8,
// where the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::expected<store::ThinkingLevel, std::string> level_named(const std::string& name) {
  if (auto level = store::thinking_level_from_name(name)) return *level;
  return std::unexpected("unknown variant `" + name + "`, expected one of " + kLevelNames);
}

}  // namespace

void serialize_transcript_message(const store::session::StoredMessage& message, std::string& out) {
  out += compact(store::session::stored_message_to_json_value(message));
}

void write_message_content_entry(const std::vector<store::session::Block>& content, std::string& out,
                                 bool first_entry) {
  if (!first_entry) out += ',';
  out += "\"content\":[";
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i > 0) out += ',';
    out += compact(store::session::block_to_json_value(content[i]));
  }
  out += ']';
}

std::expected<store::ThinkingLevel, std::string> deserialize_thinking_level(const Json& value) {
  if (value.is_string()) return level_named(value.get<std::string>());
  if (value.is_object()) {
    // Checked before begin() is read, so an empty object fails here with length 0. {"high": null}
    // goes on to the name lookup; {"high": 1} fails with "invalid type: number, expected null".
    if (value.size() != 1) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected an object with exactly one key naming a thinking level");
    }
    const auto entry = value.items().begin();
    if (!entry.value().is_null()) {
      return std::unexpected("invalid type: " + std::string(entry.value().type_name()) + ", expected null");
    }
    return level_named(entry.key());
  }
  return std::unexpected("invalid type: " + std::string(value.type_name()) +
                         ", expected a thinking level name or a one-key object");
}

}  // namespace corvanel::app
