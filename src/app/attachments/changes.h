#pragma once
// A session's attachments as the attachment routes change them: the record changes (add the
// copies one action stored, take out an unsent one), and the steps of the routes that lead to
// them (store an upload's parts, copy local paths, delete one attachment).
//
// Lock order: the session's attach lock (AttachmentStore::attachment_lock_for), held for a
// whole step, before the chat's write lock, held only for the record change. So attach
// actions and deletions of one session never interleave. The steps (upload_step,
// attach_paths_step, delete_attachment) are tasks that wait for the attach lock without a
// thread and enter a pool only once they hold it: an upload holds the lock while its body
// trickles in, and steps waiting behind it on pool threads would take every thread the other
// routes need. The upload also waits for its parts without a thread and sends only its file
// work to the long-work pool, one part's start or one block at a time. The other calls here
// block on file work: run them on the blocking pool, the ones that change attachments with the
// attach lock held.
//
//   UploadStep step = co_await upload_step(chats, attachments, chat_id, kAttachLimits, parts, complete);
//   auto gone = co_await delete_attachment(chats, attachments, chat_id, "att_…");
//
// Refusals: not_found "not_found" "unknown session" when the chat is missing or vanished, or
// its id cannot name a file (too long, "..", a slash, a NUL); a store failure as "your input
// could not be saved" with its cause; and the ones named below.
#include "app/refusal.h"
#include "base/async/channel.h"
#include "base/json.h"
#include "store/attachments/batch.h"
#include "store/attachments/record.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::store::session {
class ChatStore;
}
namespace corvanel::store::attachments {
class AttachmentStore;
}

namespace corvanel::app {

// Appends the records to the chat's attachments and recounts `attachmentsBytes`. A chat whose
// `attachments` member this build cannot read (not an array) takes none: conflict
// "attachments_unreadable", as both attach steps answer before they copy anything.
[[nodiscard]] std::expected<void, Refusal> add_session_attachments(
    const store::session::ChatStore& chats, std::string_view chat_id,
    std::vector<store::attachments::AttachmentRecord> records);

// Takes the unsent attachment out of the chat, recounts `attachmentsBytes` and saves it. When
// no remaining record (readable or not) uses its storage folder any more, the copy is freed
// first, before the session is written: on a full disk that write needs the room. The copy
// goes through the store's removal mark (begin_copy_removal, the save, end_copy_removal), so
// a crash anywhere leaves either the record with its copy, or a mark by which the next start
// takes out the records that name the freed folder (tidy_attachments_at_start); a save that
// fails leaves the mark too, for a repeated deletion or the next start to finish. Readers leave
// a marked record out meanwhile (leave_out_attachments_being_removed), so a repeated deletion
// of it succeeds even when its save fails again (a disk still full): the mark finishes it.
// Refusals: not_found "unknown_attachment" "no such attachment in this session"; conflict
// "already_sent" "a sent attachment belongs to the conversation".
[[nodiscard]] std::expected<void, Refusal> remove_session_attachment(const store::session::ChatStore& chats,
                                                                     store::attachments::AttachmentStore& attachments,
                                                                     std::string_view chat_id,
                                                                     std::string_view attachment_id);

// The delete step: waits for the session's attach lock, then runs remove_session_attachment on
// the blocking pool.
boost::asio::awaitable<std::expected<void, Refusal>> delete_attachment(
    std::shared_ptr<const store::session::ChatStore> chats,
    std::shared_ptr<store::attachments::AttachmentStore> attachments, std::string chat_id,
    std::string attachment_id);

// What one attach action stored (appended to the session in this order) and the plain files
// it left out: the first of them (kMaxActionSkipped), and the entries no list names (those
// files past the first, and folder members past the ones their record keeps) counted per
// reason.
struct AttachOutcome {
  std::vector<store::attachments::AttachmentRecord> attachments;
  std::vector<store::attachments::Skipped> skipped;
  store::attachments::SkipCounts skipped_beyond;
};

// What the upload route hands its blocking step, in order: a part begins (a "file" part, or a
// "folderFile" member whose name is its relative path), a block of the current part's bytes,
// or the route gave up on the request. The upload ends when the route drops its sender.
namespace upload_message {
struct Start {
  std::string name;                         // the part's file name ("file" when it had none)
  std::optional<std::string> content_type;  // as the part declared it
  bool folder_member = false;
};
struct Chunk {
  std::string bytes;
};
struct Abort {};
}  // namespace upload_message
using UploadMessage = std::variant<upload_message::Start, upload_message::Chunk, upload_message::Abort>;


// The attach-by-paths body, for a caller that holds the session's attach lock: copies each
// absolute local path (a file, or a folder with its tree) as one attach action within
// `limits`. A path that cannot be copied adds {"path": the path as sent, "error": why} to
// `errors`, and the action goes on.
[[nodiscard]] std::expected<AttachOutcome, Refusal> attach_paths_locked(
    const store::session::ChatStore& chats, store::attachments::AttachmentStore& attachments,
    std::string_view chat_id, store::attachments::AttachLimits limits, const std::vector<std::string>& paths,
    std::vector<Json>& errors);

// The attach-by-paths step as its route runs it: waits for the session's attach lock, then runs
// attach_paths_locked on the blocking pool with the standard limits (kAttachLimits) and a
// fresh error list.
struct PathsAttachStep {
  std::expected<AttachOutcome, Refusal> outcome;
  std::vector<Json> errors;
};
boost::asio::awaitable<PathsAttachStep> attach_paths_step(std::shared_ptr<const store::session::ChatStore> chats,
                                                          std::shared_ptr<store::attachments::AttachmentStore> attachments,
                                                          std::string chat_id, std::vector<std::string> paths);

// The upload: stores the parts as they arrive, one attach action within `limits`, and adds
// what it stored to the session. `received` counts the parts begun. A single file keeps the
// safe form of its name's last component; a folder member is taken only when its path is
// relative, climbs nowhere and has a folder ("folder/sub/file"), else the action ends with
// invalid_input "bad_path". An abort ends it with invalid_input "the upload broke off", and so
// does a channel that closes while `body_complete` is still false: a route that went away in
// the middle of a body must not have its last file stored cut short. Nothing of a refused
// action is kept. `parts` is dropped as soon as the step stops taking them, so that a route
// still sending learns at once that it ended.
//
// A task: the attach lock and the parts are waited for without a thread, and each piece of
// file work (opening the action, a part's start, a block, the commit) goes to the long-work
// pool alone, so that slow or many uploads never hold the threads the routes' own file work
// needs. Past the cap a part touches no file and is taken on the task's own thread.
struct UploadStep {
  std::expected<AttachOutcome, Refusal> outcome;
  std::uint64_t received = 0;
};
boost::asio::awaitable<UploadStep> upload_step(std::shared_ptr<const store::session::ChatStore> chats,
                                               std::shared_ptr<store::attachments::AttachmentStore> attachments,
                                               std::string chat_id, store::attachments::AttachLimits limits,
                                               base::Receiver<UploadMessage> parts,
                                               std::shared_ptr<const std::atomic<bool>> body_complete);

// The route's own check before an action starts: the session exists and takes attachments.
// Refusals as the action's: not_found "not_found" "unknown session"; "your input could not be
// saved"; conflict "attachments_unreadable".
[[nodiscard]] std::expected<void, Refusal> check_attach_session(const store::session::ChatStore& chats,
                                                                std::string_view chat_id);

// The local paths of an attach-by-paths body {"paths": [...]}: a non-empty list of texts, each
// an absolute path, kept as sent; anything else refuses with invalid_input "bad_path" "paths
// must be a non-empty list of absolute local paths". Touches no file.
[[nodiscard]] std::expected<std::vector<std::string>, Refusal> read_attach_paths(const Json& body);
// Whether none of the paths names an existing folder (the "every file is over the limit"
// refusal is for files alone). Looks at the disk.
bool paths_name_files_only(const std::vector<std::string>& paths);

// The refusal of a folder member's path that is absolute, climbs or names no folder.
Refusal bad_member_path_refusal();

}  // namespace corvanel::app
