#pragma once
// The renderable pieces of a session that the exports, the notebook and the knowledge base
// share, in message order; the download's file-name slug; and the names under which the sent
// attachments travel in an export archive.
#include "store/session/record.h"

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

}  // namespace corvanel::notebook
