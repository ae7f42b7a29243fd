#pragma once
// The learner's highlights and bookmarks on a session's transcript: add, edit and remove one,
// and list the bookmarks of every session.
// Each is one read-change-write of the chat's record under the chat's write lock; a
// refused request writes nothing. None of them touches the session's `updatedAt`, and none
// publishes: the route that called them does. Blocking file work: run on the blocking pool.
//
//   auto made = create_annotation(chats, chat_id, body);   // {"kind", "color", "anchor", "note", "label"}
//   auto edited = update_annotation(chats, chat_id, "ann_…", {"note": null});   // clears the note
//
// Every refusal is invalid_input with a code (bad_kind, bad_color, bad_anchor, unknown_message,
// too_long, bad_field), not_found "not_found" ("unknown annotation", or "unknown session" when
// the chat vanished), or a store failure "your input could not be saved" with its cause.
#include "app/refusal.h"
#include "base/json.h"
#include "store/session/annotations.h"
#include "store/session/record.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::app {

// The checks of an annotation request's members, shared by creation and edits.

// `name` of `body`: missing or null gives none; a string is trimmed, blank gives none, more
// than 500 characters too_long; any other value bad_field "<name> must be a string or null".
std::expected<std::optional<std::string>, Refusal> read_optional_annotation_text(const Json& body,
                                                                                 std::string_view name);
// "key", "exam" or "confusing"; anything else (missing included) bad_color.
std::expected<store::session::HighlightColor, Refusal> check_highlight_color(const Json* value);
// anchor.<name>: missing or null gives ""; a string of at most 4,000 characters, untrimmed.
std::expected<std::string, Refusal> anchor_text_field(const Json& anchor, std::string_view name);
// anchor.<name>: missing or null gives 0; otherwise a non-negative integer.
std::expected<std::uint64_t, Refusal> anchor_offset_field(const Json& anchor, std::string_view name);
// The anchor of a new annotation, its message id trimmed and naming a message of `record`; a
// highlight's quote must not be empty.
std::expected<store::session::AnnotationAnchor, Refusal> check_highlight_anchor(
    const store::session::SessionRecord& record, bool bookmark, const Json* anchor);

// Appends a new annotation (id "ann_…", createdAt now) and answers it.
[[nodiscard]] std::expected<store::session::Annotation, Refusal> create_annotation(
    const store::session::ChatStore& chats, std::string_view chat_id, const Json& body);
// Changes the note, label and (for a highlight) color named in `body`; the record is written
// even when nothing changed. Answers the annotation as changed.
[[nodiscard]] std::expected<store::session::Annotation, Refusal> update_annotation(
    const store::session::ChatStore& chats, std::string_view chat_id, std::string_view annotation_id,
    const Json& body);
// Removes every annotation with the id.
[[nodiscard]] std::expected<void, Refusal> delete_annotation(const store::session::ChatStore& chats,
                                                             std::string_view chat_id,
                                                             std::string_view annotation_id);

// GET /api/bookmarks: {"bookmarks": [{"chatId", "chatTitle", "annotation"}]}, one row per
// bookmark of every stored session, newest first (sort_bookmarks). A session that is absent,
// newer than this build or unreadable is left out. Reads only, without the write lock.
// Refusal: store_failure "the sessions could not be listed" when the folder cannot be read.
[[nodiscard]] std::expected<Json, Refusal> list_bookmarks(const store::session::ChatStore& chats);

}  // namespace corvanel::app
