#pragma once
// What the API adds to the session record's JSON forms (store/session/record_json.h holds the
// value forms it serves): the compact text of one message, used by compaction to measure it,
// and the reading of a thinking level from a request value.
#include "base/json.h"
#include "store/session/transcript.h"
#include "store/thinking_level.h"

#include <expected>
#include <string>
#include <vector>

namespace corvanel::app {

// Appends the message as compact JSON: the same keys, order and omissions as its value form.
void serialize_transcript_message(const store::session::StoredMessage& message, std::string& out);

// Appends the "content" entry of an assistant or tool-result message object: a comma unless it
// is the object's first entry, the key and the array of blocks.
void write_message_content_entry(const std::vector<store::session::Block>& content, std::string& out,
                                 bool first_entry);

// A level name (exact, case included), or an object with exactly one key naming a level and
// the value null. The failure text says what was wrong.
std::expected<store::ThinkingLevel, std::string> deserialize_thinking_level(const Json& value);

}  // namespace corvanel::app
