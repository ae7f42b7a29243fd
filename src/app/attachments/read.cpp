/*
 * Resolves an attachment id, and optionally a member path, to something a caller can send, and
 * filters out records whose copies are being removed. A lookup goes from the session to the
 * record, then to a folder tree or a resolved path, and each step can end it with a refusal. Both
 * public functions match a record to a freed copy by the first segment of its path, so a lookup
 * and a filtered session agree on which attachments exist.
 */
#include "app/attachments/read.h"

#include "app/lenient_lists.h"
#include "app/row_builders.h"
#include "app/sessions/actions.h"
#include "store/attachments/names.h"
#include "store/attachments/store.h"
#include "store/session/store.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace corvanel::app {
namespace {

namespace attachments = store::attachments;
namespace fs = std::filesystem;

Refusal no_such_attachment_file() { return refuse(RefusalKind::not_found, "not_found", "no such file"); }

AttachmentTree folder_tree(const attachments::AttachmentStore& store, std::string_view chat_id,
                           const attachments::AttachmentRecord& record) {
  std::vector<AttachmentTreeFile> files;
  for (auto& listed : store.attachment_file_paths(chat_id, record)) {
    files.push_back({std::move(listed.relative_path), std::move(listed.absolute_path)});
  }
  Json answer = Json::object();
  answer["tree"] = attachment_tree_entry_json(files);
  return {std::move(answer)};
}

// "docs/a.md" gives "a.md"; a text without a slash comes back whole, and one ending in a slash
// gives an empty view. The view points into the argument, so the caller must copy it to keep it.
std::string_view after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace

std::expected<AttachmentContent, Refusal> find_attachment_content(const store::session::ChatStore& chats,
                                                                  const attachments::AttachmentStore& store,
                                                                  std::string_view chat_id,
                                                                  std::string_view attachment_id,
                                                                  const std::optional<std::string>& member) {
  auto session = find_session(chats, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  const auto& items = session->attachments.items;
  auto record = std::ranges::find(items, attachment_id, &attachments::AttachmentRecord::id);
  // The end check must come first, as the second test reads the record. A path such as
  // "s1/notes.md" is looked up as "s1".
  if (record == items.end() ||
      store.copies_being_removed(chat_id).contains(attachments::first_path_segment(record->path))) {
    return std::unexpected(refuse(RefusalKind::not_found, "unknown_attachment", "no such attachment in this session"));
  }
  // A folder has no single file to send, so it leaves before the path is resolved. An empty member
  // string still counts as a member and goes on to the store.
  if (!member && record->kind == attachments::AttachmentKind::folder) return folder_tree(store, chat_id, *record);

  std::optional<std::string_view> member_path;
  if (member) member_path = *member;
  auto resolved = store.resolve_attachment_member(chat_id, *record, member_path);
  if (!resolved) {
    // Only a path the store rejects as an argument becomes bad_path; every other store error is
    // answered as a missing file.
    if (resolved.error().kind() == store::StoreError::Kind::invalid_argument) {
      return std::unexpected(refuse(RefusalKind::invalid_input, "bad_path", "that path is not inside this attachment"));
    }
    return std::unexpected(no_such_attachment_file());
  }
  std::error_code code;
  // symlink_status does not follow a final link, so a link is refused as not regular. The error
  // code overload turns a failed look into the same refusal instead of an exception.
  if (!fs::is_regular_file(fs::symlink_status(*resolved, code)) || code) {
    return std::unexpected(no_such_attachment_file());
  }
  AttachmentFile file{std::move(*resolved), record->name, record->mime};
  if (member) {
    file.name = std::string(after_last_slash(*member));
    const auto looked_up = attachments::media_type_for_name(*member);
    // The record's own type describes the whole attachment, so an unknown extension clears it
    // rather than letting it stand for the member.
    file.media_type = looked_up ? std::optional<std::string>(std::string(*looked_up)) : std::nullopt;
  }
  return file;
}

void leave_out_attachments_being_removed(const attachments::AttachmentStore& store,
                                         store::session::SessionRecord& session) {
  // The early returns leave the record untouched, byte total included, when there is nothing to
  // filter.
  if (session.attachments.items.empty()) return;
  const auto freed = store.copies_being_removed(session.id);
  if (freed.empty()) return;
  const std::size_t dropped = erase_lenient_if(session.attachments, [&freed](const attachments::AttachmentRecord& r) {
    return freed.contains(attachments::first_path_segment(r.path));
  });
  if (dropped != 0) session.attachments_bytes = attachments::attachments_total_bytes(session.attachments.items);
}

}  // namespace corvanel::app
