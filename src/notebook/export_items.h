#pragma once
// The renderable pieces of a session that the exports, the notebook and the knowledge base
// share, in message order; the download's file-name slug; the names under which the sent
// attachments travel in an export archive; the session's references; and Markdown escaping and
// highlight marks for one piece.
#include "notebook/annotations.h"
#include "store/session/record.h"
#include "tools/citation/format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook {

enum class ExportItemKind { learner, tutor, figure };

// Learner texts (messages and practice thinking), the teaching agent's text pieces (text
// blocks and send_to_user messages) and the figures drawn by figure-maker jobs (SVG text).
struct ExportItem {
  ExportItemKind kind;
  std::string text;
  std::optional<std::string> message_id;  // none for practice thinking and figures
  std::uint64_t offset = 0;  // byte offset in the message's display text (pieces joined by "\n\n")
};

std::vector<ExportItem> collect_export_items(const store::session::SessionRecord& record);
// The message ids of the tutor items collect_export_items gives, without building the items:
// views into `record`, sorted.
std::vector<std::string_view> tutor_item_message_ids(const store::session::SessionRecord& record);

// The title trimmed and lower-cased, its ASCII letters and digits kept in runs joined by single
// "-"; "session" when nothing is left.
std::string export_file_slug(std::string_view title);

// One sent attachment as an export names it. An attachment listed again with the same name and
// stored path shares the first one's archive path and is packed once (first_use false).
struct ExportAttachment {
  std::string display_name;  // the name, with "/" after a folder's
  std::string archive_path;  // "attachments/" and a name unique within the export
  const store::attachments::AttachmentRecord* attachment;  // into the session record
  bool first_use = true;
};

// The session's sent attachments in list order. A clashing name becomes "stem (n).ext" for a
// file whose last "." is past its first character, else "name (n)", n counting from 2.
// The entries point into `record`, which must outlive them.
std::vector<ExportAttachment> export_attachment_names(const store::session::SessionRecord& record);

// The display names of the attachments sent with the learner message `message_id`, in the
// message's order; ids that name no exported attachment are skipped.
std::vector<std::string> message_attachment_names(const store::session::SessionRecord& record,
                                                  const std::vector<ExportAttachment>& attachments,
                                                  const std::optional<std::string>& message_id);

// The cited sources of the session in the given style, sorted by their display keys (stable),
// exact repeats next to each other removed.
std::vector<std::string> export_references(const store::session::SessionRecord& record,
                                           tools::citation::CitationStyle style);

// A backslash before each of \ ` * _ [ ] < > # |.
std::string markdown_escape(std::string_view text);

// The pieces of the item's text to highlight: its message's spans clipped and shifted to the
// item, placed by `place_highlights_in_markdown`. None for an item without a message id.
std::vector<HighlightSpan> item_highlight_pieces(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                                 const ExportItem& item);

// The item's text with "==" around each highlighted piece; the text itself when none.
std::string mark_highlights_markdown(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                     const ExportItem& item);

}  // namespace corvanel::notebook
