/*
 * Creates, edits and deletes the highlights and bookmarks stored inside a session record, and
 * lists the bookmarks of all readable sessions. The three edits go through change_session, which
 * loads the record under the chat's lock, runs the edit in memory and saves only if it succeeded.
 * The field checks turn untyped JSON into typed values or a Refusal, and the first refusal ends
 * the edit. The bookmark list only reads, takes no chat lock here and skips sessions that do not
 * load.
 */
#include "app/sessions/annotations.h"

#include "app/activity/rows.h"
#include "app/lenient_lists.h"
#include "app/list_orders.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "store/session/record_json.h"
#include "store/session/store.h"

#include <algorithm>
#include <utility>

namespace corvanel::app {
namespace {

using store::session::Annotation;
using store::session::AnnotationAnchor;
using store::session::AnnotationKind;
using store::session::HighlightColor;
using store::session::SessionRecord;

constexpr std::size_t kMaxAnnotationText = 500;
constexpr std::size_t kMaxAnchorText = 4000;

Refusal bad(std::string_view code, std::string message) {
  return refuse(RefusalKind::invalid_input, code, std::move(message));
}

Refusal unknown_annotation() { return refuse(RefusalKind::not_found, "not_found", "unknown annotation"); }

// A member, or null when absent (the body may be any JSON value).
const Json* member_of(const Json& value, std::string_view key) {
  return value.is_object() ? find_member(value, key) : nullptr;
}

// Lets an explicit null count the same as a missing member in the optional fields.
bool present_and_not_null(const Json* value) { return value != nullptr && !value->is_null(); }

// One locked read-change-write of the chat's record: `change` works on the record in memory
// and decides; the record is written only when it succeeded. The lock is held throughout.
template <class Change>
auto change_session(const store::session::ChatStore& chats, std::string_view chat_id, Change change)
    -> decltype(change(std::declval<SessionRecord&>())) {
  // Taken before the load and released on return, after the save. If it covered only the save, two
  // edits under this lock could start from the same record and the later save would drop the
  // earlier edit.
  auto guard = chats.lock(chat_id);
  auto loaded = chats.load_session(chat_id);
  if (!loaded) return std::unexpected(input_not_saved(loaded.error()));
  if (!*loaded) return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown session"));
  SessionRecord record = std::move(**loaded);
  auto result = change(record);
  // A refused edit leaves here, so whatever it did to the record in memory is discarded and the
  // file stays as it was.
  if (!result) return result;
  if (auto saved = chats.save_session(record); !saved) return std::unexpected(input_not_saved(saved.error()));
  return result;
}

}  // namespace

std::expected<std::optional<std::string>, Refusal> read_optional_annotation_text(const Json& body,
                                                                                 std::string_view name) {
  const Json* value = member_of(body, name);
  if (!present_and_not_null(value)) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(bad("bad_field", std::string(name) + " must be a string or null"));
  // Trimming comes before counting, so surrounding blanks do not use up the limit. The count is in
  // Unicode scalars, not bytes: 500 letters "é" take 1,000 bytes in UTF-8 and still pass. Text
  // that is blank after trimming becomes an empty optional, just like null.
  const std::string_view text = base::trim(value->get_ref<const std::string&>());
  if (base::count_scalars(text) > kMaxAnnotationText) {
    return std::unexpected(bad("too_long", std::string(name) + " is longer than 500 characters"));
  }
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text));
}

std::expected<HighlightColor, Refusal> check_highlight_color(const Json* value) {
  // There is no default colour: a missing member, null and a value of another type all fall
  // through to the refusal.
  if (value != nullptr && value->is_string()) {
    const auto& name = value->get_ref<const std::string&>();
    if (name == "key") return HighlightColor::key;
    if (name == "exam") return HighlightColor::exam;
    if (name == "confusing") return HighlightColor::confusing;
  }
  return std::unexpected(bad("bad_color", "a highlight's color must be one of: key, exam, confusing"));
}

std::expected<std::string, Refusal> anchor_text_field(const Json& anchor, std::string_view name) {
  const Json* value = member_of(anchor, name);
  if (!present_and_not_null(value)) return std::string();
  if (!value->is_string()) return std::unexpected(bad("bad_anchor", "anchor." + std::string(name) + " must be a string"));
  // Kept exactly as sent, without trimming, so blanks at the edges of a quote survive. A quote of
  // a single space therefore counts as non-empty later on.
  const auto& text = value->get_ref<const std::string&>();
  if (base::count_scalars(text) > kMaxAnchorText) {
    return std::unexpected(bad("too_long", "anchor." + std::string(name) + " is longer than 4000 characters"));
  }
  return text;
}

std::expected<std::uint64_t, Refusal> anchor_offset_field(const Json& anchor, std::string_view name) {
  const Json* value = member_of(anchor, name);
  if (!present_and_not_null(value)) return std::uint64_t{0};
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Accepts a non-negative value that the JSON holds as a signed integer. -1 fails the test, and
  // 3.0 is refused because it is a floating-point number.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::unexpected(bad("bad_anchor", "anchor." + std::string(name) + " must be a non-negative integer"));
}

std::expected<AnnotationAnchor, Refusal> check_highlight_anchor(const SessionRecord& record, bool bookmark,
                                                               const Json* anchor) {
  if (anchor == nullptr || !anchor->is_object()) return std::unexpected(bad("bad_anchor", "anchor must be an object"));
  AnnotationAnchor checked;
  const Json* message_id = member_of(*anchor, "messageId");
  if (message_id != nullptr && message_id->is_string()) {
    checked.message_id = std::string(base::trim(message_id->get_ref<const std::string&>()));
  }
  // A missing, non-string or blank id leaves message_id empty and is refused here, before the
  // record is searched.
  if (checked.message_id.empty() || !store::session::find_message(record, checked.message_id)) {
    return std::unexpected(bad("unknown_message", "anchor.messageId does not name a message in this session"));
  }
  // Each name is paired with a pointer to the member it fills, and the loop stops at the first
  // field that fails. `checked` is returned only when all fields passed.
  for (auto [name, field] : {std::pair{"quote", &checked.quote}, std::pair{"prefix", &checked.prefix},
                             std::pair{"suffix", &checked.suffix}}) {
    auto text = anchor_text_field(*anchor, name);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  for (auto [name, field] : {std::pair{"start", &checked.start}, std::pair{"end", &checked.end}}) {
    auto offset = anchor_offset_field(*anchor, name);
    if (!offset) return std::unexpected(std::move(offset.error()));
    *field = *offset;
  }
  // Equal offsets pass, so leaving out both gives the accepted range 0 to 0. Sending only start 5
  // is refused, because the missing end counts as 0.
  if (checked.end < checked.start) return std::unexpected(bad("bad_anchor", "anchor.start must not exceed anchor.end"));
  if (!bookmark && checked.quote.empty()) {
    return std::unexpected(bad("bad_anchor", "a highlight needs a non-empty anchor.quote"));
  }
  return checked;
}

std::expected<Annotation, Refusal> create_annotation(const store::session::ChatStore& chats, std::string_view chat_id,
                                                     const Json& body) {
  // Even the checks run under the lock, since the anchor must name a message of the record as it
  // stands now. Capturing the body by reference works because change_session runs the lambda
  // before it returns.
  return change_session(chats, chat_id, [&body](SessionRecord& record) -> std::expected<Annotation, Refusal> {
    Annotation annotation;
    const Json* kind = member_of(body, "kind");
    // Comparing the JSON value directly makes a kind of another type simply unequal, so a number
    // or null ends in the bad_kind refusal without a type test.
    if (kind != nullptr && *kind == "highlight") {
      annotation.kind = AnnotationKind::highlight;
    } else if (kind != nullptr && *kind == "bookmark") {
      annotation.kind = AnnotationKind::bookmark;
    } else {
      return std::unexpected(bad("bad_kind", "kind must be \"highlight\" or \"bookmark\""));
    }
    const bool bookmark = annotation.kind == AnnotationKind::bookmark;
    const Json* color = member_of(body, "color");
    if (bookmark) {
      // Null is accepted for a bookmark, so a client may always send the member.
      if (present_and_not_null(color)) return std::unexpected(bad("bad_color", "a bookmark has no color (send null)"));
    } else {
      auto checked = check_highlight_color(color);
      if (!checked) return std::unexpected(std::move(checked.error()));
      annotation.color = *checked;
    }
    auto anchor = check_highlight_anchor(record, bookmark, member_of(body, "anchor"));
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    annotation.anchor = std::move(*anchor);
    auto note = read_optional_annotation_text(body, "note");
    if (!note) return std::unexpected(std::move(note.error()));
    auto label = read_optional_annotation_text(body, "label");
    if (!label) return std::unexpected(std::move(label.error()));
    annotation.note = std::move(*note);
    annotation.label = std::move(*label);
    // Id and time are made only once all checks have passed. The record gets a copy, and the
    // caller receives the same annotation with its new id.
    annotation.id = base::new_id("ann");
    annotation.created_at = base::now_iso_timestamp();
    record.annotations.items.push_back(annotation);
    return annotation;
  });
}

std::expected<Annotation, Refusal> update_annotation(const store::session::ChatStore& chats, std::string_view chat_id,
                                                     std::string_view annotation_id, const Json& body) {
  return change_session(chats, chat_id, [&](SessionRecord& record) -> std::expected<Annotation, Refusal> {
    auto& items = record.annotations.items;
    auto found = std::ranges::find(items, annotation_id, &Annotation::id);
    if (found == items.end()) return std::unexpected(unknown_annotation());
    if (!body.is_object()) return std::unexpected(bad("bad_field", "the body must be an object"));

    // Every member is checked before any is applied: a refused edit changes nothing.
    std::optional<std::optional<std::string>> note;
    std::optional<std::optional<std::string>> label;
    // Presence is tested apart from the value, because the outer optional says whether the member
    // was sent and the inner one what to store. An empty body leaves the note alone; {"note":
    // null} or a blank string clears it.
    if (body.contains("note")) {
      auto read = read_optional_annotation_text(body, "note");
      if (!read) return std::unexpected(std::move(read.error()));
      note = std::move(*read);
    }
    if (body.contains("label")) {
      auto read = read_optional_annotation_text(body, "label");
      if (!read) return std::unexpected(std::move(read.error()));
      label = std::move(*read);
    }
    std::optional<HighlightColor> color;
    if (const Json* value = member_of(body, "color")) {
      // For a highlight, an absent colour keeps the present one, but an explicit null is refused,
      // as a highlight cannot lose its colour. For a bookmark, null is accepted and changes
      // nothing.
      if (found->kind == AnnotationKind::highlight) {
        auto checked = check_highlight_color(value);
        if (!checked) return std::unexpected(std::move(checked.error()));
        color = *checked;
      } else if (!value->is_null()) {
        return std::unexpected(bad("bad_color", "a bookmark has no color"));
      }
    }
    // `found` still points at the right item, since nothing has added to or removed from the list
    // since the search.
    if (note) found->note = std::move(*note);
    if (label) found->label = std::move(*label);
    if (color) found->color = *color;
    return *found;
  });
}

std::expected<void, Refusal> delete_annotation(const store::session::ChatStore& chats, std::string_view chat_id,
                                               std::string_view annotation_id) {
  return change_session(chats, chat_id, [annotation_id](SessionRecord& record) -> std::expected<void, Refusal> {
    const auto removed = erase_lenient_if(record.annotations,
                                                [annotation_id](const Annotation& a) { return a.id == annotation_id; });
    // Refusing when nothing matched also keeps change_session from rewriting an unchanged file.
    if (removed == 0) return std::unexpected(unknown_annotation());
    return {};
  });
}

std::expected<Json, Refusal> list_bookmarks(const store::session::ChatStore& chats) {
  auto ids = chats.list_session_ids();
  if (!ids) return std::unexpected(store_failure(kSessionsUnlisted, std::move(ids.error())));
  std::vector<BookmarkEntry> bookmarks;
  for (const std::string& id : *ids) {
    auto loaded = chats.load_session(id);
    // One damaged session must not hide the bookmarks of the others.
    if (!loaded || !*loaded) continue;
    const SessionRecord& record = **loaded;
    for (const Annotation& annotation : record.annotations.items) {
      if (annotation.kind == AnnotationKind::bookmark) bookmarks.push_back({record.id, record.title, annotation});
    }
  }
  // Sorting works on the typed entries, so it has to come before the list is moved into
  // bookmark_row_json.
  sort_bookmarks(bookmarks);
  Json rows = Json::array();
  for (Json& row : bookmark_row_json(std::move(bookmarks))) rows.push_back(std::move(row));
  Json answer = Json::object();
  answer["bookmarks"] = std::move(rows);
  return answer;
}

}  // namespace corvanel::app
