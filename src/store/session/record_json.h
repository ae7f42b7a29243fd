#pragma once
// JSON conversion of a session record and its parts. The value forms below are both the
// written form of chats/{id}.json (pretty-printed) and the form the API serves: named keys in
// a fixed order, optional keys left out when absent, then the record's `extra`.
//
// The readers follow the file's rules on a parsed JSON tree: named keys of the wrong kind fail
// the record, transcript elements and blocks that do not read stay raw, and the lenient keys
// (titleSource, subject, annotations, attachments, review) never fail.
#include "base/json.h"
#include "store/session/record.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::session {

std::string_view title_source_name(TitleSource source);

Json call_usage_to_json_value(const CallUsage& usage);
Json stage_usage_to_json_value(const StageUsage& usage);
Json turn_usage_to_json_value(const TurnUsage& usage);
Json stages_to_json_value(const Stages& stages);
Json run_usage_to_json_value(const RunUsage& usage);
// {"provider", "id"}, or null when absent.
Json model_ref_to_json_value(const std::optional<ModelRef>& model);
// The settings object, or null when the chat has none.
Json serialize_session_model_settings(const std::optional<SessionModelSettings>& settings);
Json content_block_to_json_value(const Block& block);
Json serialize_transcript_message_value(const StoredMessage& message);
Json session_record_to_json_value(const SessionRecord& record);

// An object with text "provider" and "id" (other keys ignored), or an array of exactly two
// texts. The failure text names what was wrong.
std::expected<ModelRef, std::string> model_ref_from_json_value(const Json& value);
// A chat's model choice: "model" (a ModelRef, null for none), "thinkingLevel" (text, null for
// none) and every other member kept in `extra`.
std::expected<SessionModelSettings, std::string> session_model_settings_from_json_value(const Json& value);
StoredMessage read_stored_message(const Json& value);
Block read_block(const Json& value);
std::expected<SessionRecord, std::string> session_record_from_json_value(const Json& value);
// The whole bytes of one chats file; the failure is the reader's message.
std::expected<SessionRecord, std::string> parse_session_record(std::string_view bytes);

}  // namespace corvanel::store::session
