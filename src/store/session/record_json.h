#pragma once
// The session record codec: chats/{id}.json as text, and the same forms as JSON values for
// the API. One field walk per record (record.h, transcript.h, usage.h, model_settings.h)
// drives the reader, the pretty text writer and the value builder, so the forms cannot drift.
//
// Reading is strict for the file (a named key of the wrong kind, a missing `id`, duplicate
// keys, nesting beyond the JSON kit's depth limit, trailing text or a byte-order mark fail
// it) and never fails for a transcript element or block: what does not read as a known record
// is kept raw. Writing puts named keys in a fixed order, optional keys only when present, then
// the kept unknown keys.
#include "base/json.h"
#include "store/session/record.h"
#include "store/store_error.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::store::session {

std::string_view title_source_name(TitleSource source);

// The whole bytes of one chats file; the failure is a Corrupt error (no path) whose reason is
// the reader's message with its place.
[[nodiscard]] std::expected<SessionRecord, StoreError> parse_session_record(std::string_view bytes);

// What the background checks read of a stored chat, without converting its whole transcript:
// the id, the version, the chat's own model settings, and its messages from the last assistant
// message on (all of them when there is none). The text must be one JSON object that parses
// (duplicate keys, bad syntax: corrupt) and those members must read as in the full record; the
// other members are not looked at.
struct SessionTailRead {
  std::string id;
  std::optional<std::uint32_t> version;
  std::optional<SessionModelSettings> settings;
  std::vector<StoredMessage> tail;  // in transcript order
};
[[nodiscard]] std::expected<SessionTailRead, StoreError> parse_session_tail(std::string_view bytes);
// The pretty text of the file, without the closing line feed (the store adds it).
std::string encode_session_record(const SessionRecord& record);

// Where one transcript message's value lies in a file's text: offset and length.
using MessageSpan = std::pair<std::size_t, std::size_t>;

// encode_session_record's text with where each message of the transcript lies in it. A message
// whose `reuse` entry is set is copied from `old_text` at that span instead of encoded: the
// caller vouches that those bytes are this writer's text of the message (same_message_text).
// `nesting` is how deep the newly written parts nest as parts of the whole text (the copied
// messages are not looked at: they passed the check when their text was written).
struct SessionText {
  std::string text;
  std::vector<MessageSpan> message_spans;  // in transcript order
  std::size_t nesting = 0;
};
// `buffer`: memory to write the text into (its content is dropped), so that a buffer no
// longer needed is used again rather than a long chat's worth of fresh memory.
SessionText encode_session_text(const SessionRecord& record, std::string_view old_text = {},
                                std::span<const std::optional<MessageSpan>> reuse = {}, std::string buffer = {});

// encode_session_text's outcome made from `old_text` itself, which the caller gives up: when
// `reuse` holds a span for each of its messages and they lie one after the other from where the
// transcript opens, as this writer puts them (the record then is the old text's with messages
// added at the end, or none), and the members before the transcript keep their length, the
// text is changed where it stands, with no copy of the transcript. Otherwise the old text is
// given back as it was.
std::expected<SessionText, std::string> extend_session_text(const SessionRecord& record, std::string old_text,
                                                            std::span<const std::optional<MessageSpan>> reuse);

// A copy of the record with room for `more` messages beyond its own, so that appending them
// does not move the whole transcript to new memory.
SessionRecord copy_with_room(const SessionRecord& record, std::size_t more);

// Whether two messages are written as the same text. Stricter than equality: JSON values must
// hold the same kinds (1 and 1.0 compare equal but are written differently), numbers the same
// bits, members the same order.
bool same_message_text(const StoredMessage& a, const StoredMessage& b);

Json call_usage_to_json_value(const CallUsage& usage);
Json stage_usage_to_json_value(const StageUsage& usage);
Json turn_usage_to_json_value(const TurnUsage& usage);
Json stages_to_json_value(const Stages& stages);
Json run_usage_to_json_value(const RunUsage& usage);
// {"provider", "id"}, or null when absent.
Json model_ref_to_json_value(const std::optional<ModelRef>& model);
// The settings object, or null when the chat has none.
Json serialize_session_model_settings(const std::optional<SessionModelSettings>& settings);
Json block_to_json_value(const Block& block);
Json stored_message_to_json_value(const StoredMessage& message);
// The length of stored_message_to_json_value(message).dump(), without building the value;
// nothing where dump() would throw (a text that is not UTF-8).
std::optional<std::size_t> stored_message_dumped_size(const StoredMessage& message);
Json session_record_to_json_value(const SessionRecord& record);
Json compaction_details_to_json_value(const CompactionDetails& details);
// None unless the value is an object whose named keys have their kinds (null reads as absent).
std::optional<CompactionDetails> compaction_details_from_json_value(const Json& value);

// An object with text "provider" and "id" (other keys ignored), or an array of exactly two
// texts: the forms a request may send. The failure is a Message naming what was wrong.
[[nodiscard]] std::expected<ModelRef, StoreError> model_ref_from_json_value(const Json& value);
// A chat's model choice: "model" (a ModelRef, null for none), "thinkingLevel" (text, null for
// none) and every other member kept in `extra`. The failure is a Message naming what was wrong.
[[nodiscard]] std::expected<SessionModelSettings, StoreError> session_model_settings_from_json_value(const Json& value);

// A known message's id, or a raw object's "id" when it is a text; else none.
std::optional<std::string_view> stored_message_id(const StoredMessage& message);
// Whether some message of the transcript has this id (first match ends the search).
bool find_message(const SessionRecord& record, std::string_view id);
bool find_message(std::span<const StoredMessage> messages, std::string_view id);

}  // namespace corvanel::store::session
