#pragma once
// What the attachment store needs put right at start, before the server takes a request (no
// attach action or deletion runs yet), after a run that ended in a crash:
//   - the staging area is emptied: an action that never ended left its files there;
//   - an attachment deletion that freed its copy but never saved the session without the
//     record (the store's removal mark stays) is finished: the records that name the freed
//     folder leave the session, which is saved, and the mark goes;
//   - the attachment folder of a session whose record file is gone (a session deletion that
//     never removed it) is removed (session deletions a crash stopped are finished before this:
//     finish_session_deletions_at_start, app/sessions/deletion.h);
//   - copies that no record of their session names (an action that stopped between moving its
//     copies in and saving their records) are swept, in the folders of sessions whose records
//     read; a session whose record cannot be read, or was written by a newer build, keeps
//     its folder as it is.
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
