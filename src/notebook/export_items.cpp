/*
 * Flattens a session record into the pieces an export prints and prepares the names, references
 * and highlight marks that go around them. Messages are walked in stored order; learner messages
 * and some markers become items directly, while a tutor reply is first split into display pieces
 * whose running byte offset is kept in the item. That offset is what later lets highlight spans,
 * which are measured over the whole message, be cut down to one item. Attachment names are settled
 * for the whole record before they are looked up for a single message. Nothing here changes the
 * record.
 */
#include "notebook/export_items.h"

#include "agents/citations/reference_list.h"
#include "notebook/text_keys.h"
#include "base/unicode.h"
#include "store/attachments/names.h"
#include "store/session/transcript_measures.h"

#include <algorithm>
#include <map>
#include <utility>

namespace corvanel::notebook {
namespace {

using namespace store::session;

// One display piece of an assistant message, and whether its text is stored in the message
// itself (a piece decoded from a JSON text argument counts for offsets but is not exported).
struct Piece {
  std::string text;
  bool stored_in_message;
};

// Tries the keys in this order and passes over a member that is not a string, so {"message": 3,
// "text": "hi"} gives "hi". The pointer leads into `object` and lasts only as long as it does.
const std::string* first_text_member(const Json& object) {
  for (const char* key : {"message", "text", "content"}) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return nullptr;
}

const ToolCallBlock* send_to_user_call(const Block& block) {
  const auto* call = std::get_if<ToolCallBlock>(&block);
  return call != nullptr && call->name == "send_to_user" ? call : nullptr;
}

// The text a block shows that the message itself stores: a text block's, or the text member of
// a send_to_user call's object arguments.
const std::string* stored_piece_text(const Block& block) {
  if (const auto* text = std::get_if<TextBlock>(&block)) return &text->text;
  const ToolCallBlock* call = send_to_user_call(block);
  return call != nullptr && call->arguments.is_object() ? first_text_member(call->arguments) : nullptr;
}

// Pieces are copies because text decoded from a string argument dies with `decoded` at the end of
// its turn. A call whose arguments yield no text adds no piece at all, and so takes no room in the
// offsets.
std::vector<Piece> display_pieces(const AssistantMessage& message) {
  std::vector<Piece> pieces;
  for (const Block& block : message.content) {
    if (const std::string* text = stored_piece_text(block)) {
      pieces.push_back({*text, true});
      continue;
    }
    const ToolCallBlock* call = send_to_user_call(block);
    if (call == nullptr || !call->arguments.is_string()) continue;
    // With exceptions off, malformed JSON parses to a discarded value, which is no object, so the
    // next check skips it.
    const Json decoded = Json::parse(call->arguments.get<std::string>(), nullptr, false);
    if (!decoded.is_object()) continue;
    if (const std::string* text = first_text_member(decoded)) pieces.push_back({*text, false});
  }
  return pieces;
}

// Shared by collect_export_items and tutor_item_message_ids, so that both leave out the same
// replies, even where a failed reply holds some text.
bool reply_failed(const AssistantMessage& message) {
  return message.error_message.has_value() || message.stop_reason == "aborted" || message.stop_reason == "error";
}

const Json* member(const std::optional<Json>& object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// A figure-maker job's result: its SVG text when the marker carries one.
std::optional<ExportItem> figure_item(const MarkerMessage& marker) {
  const Json* kind = member(marker.details, "kind");
  if (kind == nullptr || *kind != "visual") return std::nullopt;
  const Json* result = member(marker.details, "result");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const auto svg = result->find("svg");
  if (svg == result->end() || !svg->is_string()) return std::nullopt;
  const auto& text = svg->get_ref<const std::string&>();
  // Only the presence of the tag is tested, not its place, so an XML declaration before it is
  // accepted and stays in the text.
  if (text.find("<svg") == std::string::npos) return std::nullopt;
  return ExportItem{ExportItemKind::figure, text, std::nullopt, 0};
}

std::optional<ExportItem> marker_item(const MarkerMessage& marker) {
  if (marker.custom_type == "subagent-steer") return figure_item(marker);
  if (marker.custom_type != "practice-thinking") return std::nullopt;
  const Json* text = member(marker.details, "text");
  // Trimming serves only the blank test; the item keeps the text with its outer white space.
  if (text == nullptr || !text->is_string() || base::trim(text->get_ref<const std::string&>()).empty()) {
    return std::nullopt;
  }
  return ExportItem{ExportItemKind::learner, text->get<std::string>(), std::nullopt, 0};
}

// "notes (2).pdf" for a file with an extension, "data (2)" otherwise.
std::string numbered_name(std::string_view name, bool is_file, unsigned n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  const auto dot = name.rfind('.');
  // Only the last dot counts: "a.tar.gz" becomes "a.tar (2).gz". A leading dot starts no
  // extension, so ".env" becomes ".env (2)", and a folder "v1.2" becomes "v1.2 (2)".
  if (!is_file || dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

}  // namespace

std::vector<ExportItem> collect_export_items(const SessionRecord& record) {
  std::vector<ExportItem> items;
  items.reserve(record.messages.size());  // about one a message: grown seldom, never item by item
  for (const StoredMessage& message : record.messages) {
    if (const auto* user = std::get_if<UserMessage>(&message)) {
      items.push_back({ExportItemKind::learner, user->content, user->id, 0});
      continue;
    }
    if (const auto* marker = std::get_if<MarkerMessage>(&message)) {
      if (auto item = marker_item(*marker)) items.push_back(std::move(*item));
      continue;
    }
    const auto* assistant = std::get_if<AssistantMessage>(&message);
    if (assistant == nullptr || reply_failed(*assistant)) continue;
    std::uint64_t offset = 0;
    for (Piece& piece : display_pieces(*assistant)) {
      // Taken before the text may be moved into an item, since a moved-from string no longer tells
      // its length.
      const std::uint64_t length = piece.text.size();
      if (piece.stored_in_message && !base::trim(piece.text).empty()) {
        items.push_back({ExportItemKind::tutor, std::move(piece.text), assistant->id, offset});
      }
      // Every piece advances the offset by its length and the two bytes of the "\n\n" joint, also
      // a blank or decoded one that gives no item. Pieces "Hello", a decoded "abc" and "Bye" start
      // at 0, 7 and 12, and the items carry 0 and 12.
      offset += length + 2;
    }
  }
  return items;
}

std::vector<std::string_view> tutor_item_message_ids(const SessionRecord& record) {
  std::vector<std::string_view> ids;
  for (const StoredMessage& message : record.messages) {
    const auto* assistant = std::get_if<AssistantMessage>(&message);
    // A reply with an empty id is left out here, though collect_export_items still makes items of
    // it.
    if (assistant == nullptr || assistant->id.empty() || reply_failed(*assistant)) continue;
    if (std::ranges::any_of(assistant->content, [](const Block& block) {
          const std::string* text = stored_piece_text(block);
          return text != nullptr && !base::trim(*text).empty();
        })) {
      ids.push_back(assistant->id);
    }
  }
  std::ranges::sort(ids);
  return ids;
}

std::string export_file_slug(std::string_view title) {
  std::string dashed;
  slugify_ascii(base::to_lower(base::trim(title)), dashed);
  std::string slug;
  // Splits at each dash and skips empty runs, which drops dashes at either end and folds repeated
  // ones: "-a--b-" gives "a-b". An empty `dashed` runs the loop once and adds nothing.
  for (std::size_t start = 0; start <= dashed.size();) {
    std::size_t end = dashed.find('-', start);
    if (end == std::string::npos) end = dashed.size();
    if (end > start) {
      if (!slug.empty()) slug += '-';
      slug.append(dashed, start, end - start);
    }
    start = end + 1;
  }
  return slug.empty() ? "session" : slug;
}

std::vector<ExportAttachment> export_attachment_names(const SessionRecord& record) {
  using store::attachments::AttachmentKind;
  using store::attachments::AttachmentRecord;
  std::vector<ExportAttachment> named;
  // Name taken -> the stored path and name of the attachment that took it.
  std::map<std::string, std::pair<std::string_view, std::string_view>, std::less<>> taken;
  for (const AttachmentRecord* attachment : store::attachments::sent_attachments(record.attachments.items)) {
    const bool is_file = attachment->kind == AttachmentKind::file;
    // The stored name is already clean; cleaning it again keeps a hand-edited record from
    // placing files outside attachments/ when the archive is unpacked.
    const std::string base_name = store::attachments::clean_file_name(attachment->name);
    // Path and name together identify an attachment, so the same path listed under another name is
    // packed as an entry of its own. The views lead into the record.
    const std::pair<std::string_view, std::string_view> owner{attachment->path, attachment->name};
    ExportAttachment entry{attachment->name + (is_file ? "" : "/"), {}, attachment, true};
    std::string candidate = base_name;
    // Each try numbers the base name afresh, never the last candidate. With "notes.pdf" taken from
    // another path, the second file gets "notes (2).pdf"; that second file listed again fails on
    // the first name, meets its own owner at "notes (2).pdf" and shares it.
    for (unsigned n = 2;; ++n) {
      const auto found = taken.find(candidate);
      if (found == taken.end()) {
        taken.emplace(candidate, owner);
        break;
      }
      if (found->second == owner) {
        entry.first_use = false;
        break;
      }
      candidate = numbered_name(base_name, is_file, n);
    }
    entry.archive_path = "attachments/" + candidate;
    named.push_back(std::move(entry));
  }
  return named;
}

std::vector<std::string> message_attachment_names(const SessionRecord& record,
                                                  const std::vector<ExportAttachment>& attachments,
                                                  const std::optional<std::string>& message_id) {
  std::vector<std::string> names;
  if (!message_id) return names;
  for (const StoredMessage& message : record.messages) {
    const auto* user = std::get_if<UserMessage>(&message);
    if (user == nullptr || user->id != *message_id) continue;
    for (std::string_view id : store::session::message_attachment_ids(*user)) {
      const auto found = std::ranges::find_if(attachments, [&](const ExportAttachment& a) { return a.attachment->id == id; });
      if (found != attachments.end()) names.push_back(found->display_name);
    }
    // The first learner message with this id settles the answer; later ones are not read.
    break;
  }
  return names;
}

std::vector<std::string> export_references(const SessionRecord& record, tools::citation::CitationStyle style) {
  std::vector<std::string> references;
  for (const auto& source : agents::citations::collect_cited_sources(record)) {
    references.push_back(tools::citation::format_citation_with_license(source, style));
  }
  std::vector<std::pair<std::string, std::string>> keyed;  // (sort key, reference)
  keyed.reserve(references.size());
  // The key is computed before the pair is built, so the move cannot empty the reference too
  // early.
  for (std::string& reference : references) keyed.emplace_back(name_sort_key(reference), std::move(reference));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, std::string>::first);
  std::vector<std::string> sorted;
  for (auto& [key, reference] : keyed) {
    // Comparing with the last kept reference is enough for neighbours: A, A, B gives A, B.
    if (sorted.empty() || sorted.back() != reference) sorted.push_back(std::move(reference));
  }
  return sorted;
}

std::string markdown_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // All the escaped characters are ASCII, so the bytes of a multi-byte UTF-8 character are never
    // split by a backslash.
    if (std::string_view("\\`*_[]<>#|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<HighlightSpan> item_highlight_pieces(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                                 const ExportItem& item) {
  if (!item.message_id || spans.empty()) return {};
  const auto found = spans.find(*item.message_id);
  if (found == spans.end()) return {};
  const std::uint64_t begin = item.offset;
  const std::uint64_t end = item.offset + item.text.size();
  std::vector<HighlightSpan> clipped;
  for (const HighlightSpan& span : found->second) {
    // Spans are half-open, so one that merely touches the item is skipped. For an item at offset 7
    // with 10 bytes, a span 5 to 12 becomes 0 to 5 and a span 15 to 30 becomes 8 to 10.
    if (span.start >= end || span.end <= begin) continue;
    clipped.push_back({span.start > begin ? span.start - begin : 0, std::min(span.end, end) - begin, span.color});
  }
  if (clipped.empty()) return {};
  return place_highlights_in_markdown(item.text, clipped);
}

std::string mark_highlights_markdown(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                     const ExportItem& item) {
  const std::vector<HighlightSpan> pieces = item_highlight_pieces(spans, item);
  if (pieces.empty()) return item.text;
  std::string out;
  out.reserve(item.text.size() + 4 * pieces.size());
  std::size_t copied = 0;
  for (const HighlightSpan& piece : pieces) {
    // Relies on the pieces being in ascending order without overlap, as the unsigned difference
    // would wrap otherwise. "abcdef" with a piece 2 to 4 gives "ab==cd==ef".
    out.append(item.text, copied, piece.start - copied);
    out += "==";
    out.append(item.text, piece.start, piece.end - piece.start);
    out += "==";
    copied = piece.end;
  }
  out.append(item.text, copied);
  return out;
}

}  // namespace corvanel::notebook
