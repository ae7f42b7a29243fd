#pragma once
// What the attachment store needs put right at start, before the server takes a request (no
// attach action or deletion runs yet), after a run that ended in a crash:
//   - the staging area is emptied: an action that never ended left its files there;
//   - a session folder that a session deletion marked and could not remove whole is removed
//     (session deletions a crash stopped are finished before this:
//     finish_session_deletions_at_start, app/sessions/deletion.h);
//   - an attachment deletion that freed its copy but never saved the session without the
//     record (the store's removal mark stays) is finished: the records that name the freed
//     folder leave the session, which is saved, and the mark goes (while the session's record
//     is not found, the mark waits for the start that finds it);
//   - copies that no record of their session names (an action that stopped between moving its
//     copies in and saving their records) are swept, in the folders of sessions whose records
//     read; a session whose record cannot be read, was written by a newer build, or whose
//     attachment list cannot tell which copies it owns (attachment_keep_set) keeps its folder
//     as it is. Each session is swept under its attach lock, from the read of its record on.
// A folder goes only by a deletion's mark, never because its session's record is not found;
// when the chats folder itself is missing or cannot be read, only the first two steps run.
// Blocking file work: run it on the blocking pool. Failures are logged and left for the next
// start.
namespace corvanel::store::session {
class ChatStore;
}
namespace corvanel::store::attachments {
class AttachmentStore;
}

namespace corvanel::app {

void tidy_attachments_at_start(const store::session::ChatStore& chats, store::attachments::AttachmentStore& attachments);

}  // namespace corvanel::app
