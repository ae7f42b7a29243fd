#include "app/attachments/start_tidy.h"

#include "app/lenient_lists.h"
#include "base/async/mutex.h"
#include "base/log.h"
#include "store/attachments/names.h"
#include "store/attachments/store.h"
#include "store/session/store.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::app {
namespace {

namespace attachments = store::attachments;

constexpr std::string_view kTidyLog = "corvanel_store::attachstore";

// The records of the session that name `storage` leave it; true when nothing is left to do.
bool drop_records_of_freed_copy(const store::session::ChatStore& chats, std::string_view chat_id,
                                std::string_view storage) {
  auto guard = chats.lock(chat_id);
  auto loaded = chats.load_session(chat_id);
  if (!loaded) {
    log::warn(kTidyLog, "a removed attachment's session could not be read chat={} error={}", chat_id,
              loaded.error().text());
    return false;
  }
  // A record not found may come back (a restore, a sync behind): the mark stays, so that its
  // records are taken out then. A deleted session's folder goes whole, marks and all.
  if (!*loaded) return false;
  store::session::SessionRecord& session = **loaded;
  const std::size_t dropped = erase_lenient_if(session.attachments, [storage](const attachments::AttachmentRecord& r) {
    return attachments::first_path_segment(r.path) == storage;
  });
  if (dropped == 0) return true;
  session.attachments_bytes = attachments::attachments_total_bytes(session.attachments.items);
  if (auto saved = chats.save_session(session); !saved) {
    log::warn(kTidyLog, "a removed attachment's record could not be taken out chat={} storage={} error={}", chat_id,
              storage, saved.error().text());
    return false;
  }
  log::warn(kTidyLog, "took out the record of an attachment removed before a crash chat={} storage={}", chat_id,
            storage);
  return true;
}

// The sessions whose records read in full are read a few at a time (base/parallel.h), in
// stretches, so that a data folder of long chats is never held in memory at once.
constexpr std::size_t kSweepStretch = 16;

// Copies that no record of their session names (an action that crashed between its commit and
// its save, or whose rollback failed) are swept, in the folders of sessions whose records read.
// A record that cannot be read, or that a newer build wrote, may name any of its folder's
// copies: that folder is left as it is. Records this build cannot read keep their copies
// (attachment_keep_set), and so do removal marks and anything but a folder (the sweep's rule);
// a list that cannot tell which copies it owns keeps them all.
void sweep_orphaned_copies(const store::session::ChatStore& chats, attachments::AttachmentStore& store,
                           const std::vector<std::string>& chat_ids) {
  for (std::size_t from = 0; from < chat_ids.size(); from += kSweepStretch) {
    std::vector<std::string_view> stretch;
    for (std::size_t i = from; i < chat_ids.size() && i < from + kSweepStretch; ++i) stretch.push_back(chat_ids[i]);
    // Each session's attach lock is held from the read of its record to the end of its sweep,
    // as an attach action holds it from its read to its save: a copy committed meanwhile is one
    // the record read here names, never one the sweep takes for an orphan.
    std::vector<std::shared_ptr<base::AsyncMutex>> sweep_locks;
    std::vector<base::AsyncMutex::Guard> sweep_held;
    for (const std::string_view chat_id : stretch) {
      sweep_locks.push_back(store.attachment_lock_for(chat_id));
      sweep_held.push_back(sweep_locks.back()->lock_blocking());
    }
    const auto loaded = chats.load_sessions(stretch);
    for (std::size_t i = 0; i < stretch.size(); ++i) {
      if (!loaded[i]) {
        log::warn(kTidyLog, "a session's attachment copies were not checked: its record could not be read chat={} error={}",
                  stretch[i], loaded[i].error().text());
        continue;
      }
      if (!*loaded[i]) continue;
      auto keep = attachments::attachment_keep_set((*loaded[i])->attachments);
      if (!keep) {
        log::warn(kTidyLog,
                  "a session's attachment copies were not checked: its attachment list cannot be read whole chat={}",
                  stretch[i]);
        continue;
      }
      store.sweep_unreferenced_attachments(stretch[i], *keep);
    }
  }
}

}  // namespace

void tidy_attachments_at_start(const store::session::ChatStore& chats, attachments::AttachmentStore& store) {
  store.remove_staging_leftovers();
  store.remove_folder_removals_left();
  const std::vector<std::string> session_folders = store.session_folder_ids();
  if (session_folders.empty()) return;
  // Every step below reads the sessions' records. A chats folder that is missing or cannot be
  // read (a restore or a sync not finished, a link to a disk not mounted) tells nothing of
  // them: nothing is concluded from it, and the removal marks wait for a start that reads it.
  if (auto readable = chats.check_folder_readable(); !readable) {
    log::warn(kTidyLog, "the attachments were not tidied: the chats folder cannot be read error={}",
              readable.error().text());
    return;
  }
  for (const auto& removal : store.copy_removals_left()) {
    auto lock = store.attachment_lock_for(removal.chat_id);
    const auto held = lock->lock_blocking();
    // Emptied again first: the crash may have come while it was being emptied.
    if (auto emptied = store.begin_copy_removal(removal.chat_id, removal.storage); !emptied) {
      log::warn(kTidyLog, "a removed attachment copy could not be emptied chat={} error={}", removal.chat_id,
                emptied.error().text());
    }
    if (drop_records_of_freed_copy(chats, removal.chat_id, removal.storage)) {
      store.end_copy_removal(removal.chat_id, removal.storage);
    }
  }
  // A folder goes only by a deletion's own mark (above, and finish_session_deletions_at_start),
  // never because its session's record is not found: that record may be on its way back.
  std::vector<std::string> kept_sessions;
  for (const std::string& chat_id : session_folders) {
    auto present = chats.session_file_present(chat_id);
    if (!present) continue;
    if (*present) {
      kept_sessions.push_back(chat_id);
      continue;
    }
    log::warn(kTidyLog, "keeping the attachments of a session whose record is not found chat={}", chat_id);
  }
  sweep_orphaned_copies(chats, store, kept_sessions);
}

}  // namespace corvanel::app
