#pragma once
// What the attachment read route hands out: the file tree of a folder attachment, or the file
// to send (the attachment's own file, or one member of a folder attachment) with the name and
// media type it goes out under. Only reads: no record changes, no events. Blocking file work
// (metadata and canonical paths): run it on the blocking pool.
//
//   auto content = find_attachment_content(chats, attachments, chat_id, "att_…", member);
//   if (auto* tree = std::get_if<AttachmentTree>(&*content)) ...   // {"tree": [rows]}
//
// Refusals, in the order they are checked:
//   not_found "not_found" "unknown session"; store_failure "the session could not be read";
//   not_found "unknown_attachment" "no such attachment in this session" (also for a record
//       whose copy a removal has freed: see below);
//   invalid_input "bad_path" "that path is not inside this attachment" (a member of a file
//       attachment, a refused member path, or one that leads out of the copy);
//   not_found "not_found" "no such file" (a missing copy or member, or one that is no regular
//       file, such as a member naming a folder).
#include "app/refusal.h"
#include "base/json.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvanel::store::session {
class ChatStore;
struct SessionRecord;
}
namespace corvanel::store::attachments {
class AttachmentStore;
}

namespace corvanel::app {

// {"tree": [{"path", "size", "mime"}]}: every regular file of the folder copy, depth first in
// folded name order; empty when the copy is missing or unreadable.
struct AttachmentTree {
  Json answer;
};

// The file to send: where it lies (canonical, a regular file when it was looked at), the name
// the browser gets and the media type, if one is known.
struct AttachmentFile {
  std::filesystem::path path;
  std::string name;
  std::optional<std::string> media_type;
};

using AttachmentContent = std::variant<AttachmentTree, AttachmentFile>;

// Without `member`, a folder attachment answers its tree and a file attachment its file
// (under the record's name and stored type). With `member`, the member of a folder
// attachment: named after the text after its last "/", typed by its extension.
[[nodiscard]] std::expected<AttachmentContent, Refusal> find_attachment_content(
    const store::session::ChatStore& chats, const store::attachments::AttachmentStore& attachments,
    std::string_view chat_id, std::string_view attachment_id, const std::optional<std::string>& member);

// Takes out of the session's attachments the records whose copy a removal has freed but whose
// session could not yet be saved without them (a crash, or a save that failed on a full disk:
// the store's removal mark stands). They name nothing any more, and the removal's end takes
// them out of the file; until then readers leave them out. `attachmentsBytes` is recounted
// when one goes. Lists the session folder only when the session has attachments.
void leave_out_attachments_being_removed(const store::attachments::AttachmentStore& attachments,
                                         store::session::SessionRecord& session);

}  // namespace corvanel::app
