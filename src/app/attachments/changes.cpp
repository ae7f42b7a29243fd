#include "app/attachments/changes.h"

#include "app/lenient_lists.h"
#include "app/row_builders.h"
#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/log.h"
#include "store/attachments/import.h"
#include "store/attachments/names.h"
#include "store/attachments/store.h"
#include "store/session/chat_write.h"
#include "store/session/store.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

namespace corvanel::app {
namespace {

namespace asio = boost::asio;
namespace attachments = store::attachments;
using attachments::AttachBatch;
using attachments::AttachmentRecord;
using store::session::SessionRecord;

constexpr std::string_view kChangesLog = "corvanel_store::attachstore";

Refusal unknown_session() { return refuse(RefusalKind::not_found, "not_found", "unknown session"); }

// A list this build cannot read whole cannot take new records without losing what it held.
std::expected<void, Refusal> takes_new_records(const SessionRecord& session) {
  if (!session.attachments.unread) return {};
  return std::unexpected(refuse(RefusalKind::conflict, "attachments_unreadable",
                                "this chat's attachment list is in a form this build cannot read; nothing can be "
                                "attached to it"));
}

// The session as the attach step starts from it, read under the attach lock.
std::expected<SessionRecord, Refusal> read_session(const store::session::ChatStore& chats, std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  // An id no file can be named by (too long, "..", a slash) names no session either.
  if (!loaded && names_no_stored_file(loaded.error())) return std::unexpected(unknown_session());
  if (!loaded) return std::unexpected(input_not_saved(loaded.error()));
  if (!*loaded) return std::unexpected(unknown_session());
  return std::move(**loaded);
}

// Steps shared by both attach actions before their files: the session is checked again, copies
// that no record names (left by a failed removal) are swept, and a fresh staging folder opened.
std::expected<std::pair<SessionRecord, AttachBatch>, Refusal> open_attach_action(
    const store::session::ChatStore& chats, attachments::AttachmentStore& store, std::string_view chat_id,
    attachments::AttachLimits limits) {
  auto session = read_session(chats, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto open = takes_new_records(*session); !open) return std::unexpected(std::move(open.error()));
  if (auto keep = attachments::attachment_keep_set(session->attachments)) {
    store.sweep_unreferenced_attachments(chat_id, *keep);
  }
  auto batch = attachments::prepare_upload_staging(store.root(), chat_id, limits);
  if (!batch) return std::unexpected(input_not_saved(batch.error()));
  return std::pair{std::move(*session), std::move(*batch)};
}

// Moves the staged copies into the session folder and appends their records to the session.
// When the records cannot be saved, the copies just moved in are removed again (all of the
// session's copies when the session itself is gone), so a failed action leaves no orphans.
std::expected<AttachOutcome, Refusal> finish_attach_action(const store::session::ChatStore& chats,
                                                           attachments::AttachmentStore& store,
                                                           std::string_view chat_id, const SessionRecord& session,
                                                           AttachBatch batch) {
  if (auto finished = batch.finish_staged_file(); !finished) return std::unexpected(input_not_saved(finished.error()));
  std::vector<attachments::Skipped> skipped = batch.skipped();
  const attachments::SkipCounts skipped_beyond = batch.skipped_beyond();
  auto committed = attachments::commit_attach_batch(std::move(batch), session.attachments.items,
                                                    base::now_iso_timestamp());
  if (!committed) return std::unexpected(input_not_saved(committed.error()));
  if (!committed->records.empty()) {
    auto added = add_session_attachments(chats, chat_id, committed->records);
    if (!added) {
      if (added.error().kind == RefusalKind::not_found) {
        (void)store.remove_attachment_dir(chat_id);
      } else {
        for (const std::string& id : committed->moved_ids) (void)store.remove_attachment_entry(chat_id, id);
      }
      return std::unexpected(std::move(added.error()));
    }
  }
  return AttachOutcome{std::move(committed->records), std::move(skipped), skipped_beyond};
}

// One message of an upload applied to the batch; a refusal ends the action.
std::expected<void, Refusal> apply_upload_message(AttachBatch& batch, UploadMessage message) {
  auto saved = [](std::expected<void, store::StoreError> done) -> std::expected<void, Refusal> {
    if (!done) return std::unexpected(input_not_saved(done.error()));
    return {};
  };
  if (auto* start = std::get_if<upload_message::Start>(&message)) {
    std::optional<std::string_view> declared;
    if (start->content_type) declared = *start->content_type;
    if (!start->folder_member) return saved(batch.begin_upload_file(start->name, declared));
    // Checked here too, so that a member path never reaches the disk unchecked whoever sent it.
    if (!attachments::split_member_path(start->name)) return std::unexpected(bad_member_path_refusal());
    return saved(batch.begin_folder_member(start->name, declared));
  }
  if (auto* chunk = std::get_if<upload_message::Chunk>(&message)) return saved(batch.write_upload_chunk(chunk->bytes));
  return std::unexpected(invalid_input("the upload broke off"));
}

// Whether applying the message touches a file: a block the current file keeps, or a start
// before the cap (which also finishes the file before it).
bool needs_file_work(const AttachBatch& batch, const UploadMessage& message) {
  if (std::holds_alternative<upload_message::Chunk>(message)) return batch.writes_chunk();
  if (std::holds_alternative<upload_message::Start>(message)) return !batch.past_cap();
  return false;
}

// An upload's action between the pieces of its file work: made by the first piece, handed
// from piece to piece (never two at once), and dropped by the last one, on the pool, so that
// its staging folder is removed there.
struct UploadAction {
  SessionRecord session;
  AttachBatch batch;
};

}  // namespace

Refusal bad_member_path_refusal() {
  return refuse(RefusalKind::invalid_input, "bad_path",
                "a folder member's path must be relative (folder/sub/file) with no '..', drive or absolute part");
}

std::expected<void, Refusal> add_session_attachments(const store::session::ChatStore& chats, std::string_view chat_id,
                                                     std::vector<AttachmentRecord> records) {
  auto guard = chats.lock(chat_id);
  auto session = read_session(chats, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto open = takes_new_records(*session); !open) return std::unexpected(std::move(open.error()));
  auto& items = session->attachments.items;
  std::ranges::move(records, std::back_inserter(items));
  session->attachments_bytes = attachments::attachments_total_bytes(items);
  if (auto saved = chats.save_session(*session); !saved) return std::unexpected(input_not_saved(saved.error()));
  return {};
}

std::expected<void, Refusal> remove_session_attachment(const store::session::ChatStore& chats,
                                                       attachments::AttachmentStore& store, std::string_view chat_id,
                                                       std::string_view attachment_id) {
  // Held from the check to the save: a message that marks the attachment sent cannot come
  // between, once its copy is being freed.
  auto guard = chats.lock(chat_id);
  auto session = read_session(chats, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto& items = session->attachments.items;
  auto found = std::ranges::find(items, attachment_id, &AttachmentRecord::id);
  if (found == items.end()) {
    return std::unexpected(refuse(RefusalKind::not_found, "unknown_attachment", "no such attachment in this session"));
  }
  if (found->sent) {
    return std::unexpected(refuse(RefusalKind::conflict, "already_sent", "a sent attachment belongs to the conversation"));
  }
  const std::string folder(attachments::first_path_segment(found->path));
  // Its copy freed before by a removal that could not save (a crash, a full disk): no reader
  // shows the record any more, and the start finishes the removal if this save cannot.
  const bool freed_before = store.copies_being_removed(chat_id).contains(folder);
  const AttachmentRecord* target = &*found;
  erase_lenient_if(session->attachments, [target](const AttachmentRecord& record) { return &record == target; });
  session->attachments_bytes = attachments::attachments_total_bytes(items);
  // A record this build cannot read still owns its copy (and may be any record's, when it
  // names none).
  const auto keep = attachments::attachment_keep_set(session->attachments);
  const bool frees_copy = base::is_safe_file_id(folder) && keep && !keep->contains(folder);
  if (frees_copy) {
    if (auto begun = store.begin_copy_removal(chat_id, folder); !begun) {
      return std::unexpected(input_not_saved(begun.error()));
    }
  }
  if (auto saved = chats.save_session(*session); !saved) {
    if (!freed_before) return std::unexpected(input_not_saved(saved.error()));
    log::warn(kChangesLog, "an attachment removed before is still named by its session, which could not be saved chat={} storage={} error={}",
              chat_id, folder, saved.error().text());
    return {};
  }
  if (frees_copy) store.end_copy_removal(chat_id, folder);
  return {};
}

asio::awaitable<std::expected<void, Refusal>> delete_attachment(std::shared_ptr<const store::session::ChatStore> chats,
                                                               std::shared_ptr<attachments::AttachmentStore> store,
                                                               std::string chat_id, std::string attachment_id) {
  // Waited for here, never on a pool thread: an upload of the chat may hold it for minutes.
  const auto attach_lock = store->attachment_lock_for(chat_id);
  const auto held = co_await attach_lock->lock();
  auto remove = [chats, store, chat_id, attachment_id] {
    return remove_session_attachment(*chats, *store, chat_id, attachment_id);
  };
  co_return co_await store::session::run_chat_write(chats, chat_id, std::move(remove));
}

std::expected<AttachOutcome, Refusal> attach_paths_locked(const store::session::ChatStore& chats,
                                                          attachments::AttachmentStore& store, std::string_view chat_id,
                                                          attachments::AttachLimits limits,
                                                          const std::vector<std::string>& paths,
                                                          std::vector<Json>& errors) {
  auto action = open_attach_action(chats, store, chat_id, limits);
  if (!action) return std::unexpected(std::move(action.error()));
  auto& [session, batch] = *action;
  for (const std::string& path : paths) {
    if (auto imported = attachments::import_local_path(batch, path); !imported) {
      Json entry = Json::object();
      entry["path"] = path;
      entry["error"] = imported.error().reason();
      errors.push_back(std::move(entry));
    }
  }
  return finish_attach_action(chats, store, chat_id, session, std::move(batch));
}

asio::awaitable<PathsAttachStep> attach_paths_step(std::shared_ptr<const store::session::ChatStore> chats,
                                                   std::shared_ptr<attachments::AttachmentStore> store,
                                                   std::string chat_id, std::vector<std::string> paths) {
  const auto attach_lock = store->attachment_lock_for(chat_id);
  const auto held = co_await attach_lock->lock();
  auto attach = [chats, store, chat_id, paths = std::move(paths)] {
    PathsAttachStep step;
    step.outcome = attach_paths_locked(*chats, *store, chat_id, attachments::kAttachLimits, paths, step.errors);
    return step;
  };
  // On the long-work pool, as an upload's file work: the files' size decides its length, and its
  // commit waits there, not on a thread of the blocking pool, for the chat's write lock, which a
  // task may hold while it waits for one of those threads.
  co_return co_await base::run_long_blocking(std::move(attach));
}

asio::awaitable<UploadStep> upload_step(std::shared_ptr<const store::session::ChatStore> chats,
                                        std::shared_ptr<attachments::AttachmentStore> store, std::string chat_id,
                                        attachments::AttachLimits limits, base::Receiver<UploadMessage> parts,
                                        std::shared_ptr<const std::atomic<bool>> body_complete) {
  UploadStep step;
  // A second upload of the chat waits here without a thread; its route holds its body back
  // meanwhile (the channel fills).
  const auto attach_lock = store->attachment_lock_for(chat_id);
  const auto held = co_await attach_lock->lock();

  auto open = [chats, store, chat_id, limits]() -> std::expected<std::shared_ptr<UploadAction>, Refusal> {
    auto action = open_attach_action(*chats, *store, chat_id, limits);
    if (!action) return std::unexpected(std::move(action.error()));
    return std::make_shared<UploadAction>(std::move(action->first), std::move(action->second));
  };
  auto opened = co_await base::run_long_blocking(std::move(open));
  if (!opened) {
    step.outcome = std::unexpected(std::move(opened.error()));
    co_return step;
  }
  std::shared_ptr<UploadAction> action = std::move(*opened);

  std::optional<Refusal> refused;
  while (auto message = co_await parts.receive()) {
    if (std::holds_alternative<upload_message::Start>(*message)) ++step.received;
    std::expected<void, Refusal> applied;
    if (!needs_file_work(action->batch, *message)) {
      applied = apply_upload_message(action->batch, std::move(*message));
    } else {
      auto apply = [action, message = std::move(*message)]() mutable {
        return apply_upload_message(action->batch, std::move(message));
      };
      applied = co_await base::run_long_blocking(std::move(apply));
    }
    if (!applied) {
      refused = std::move(applied.error());
      break;
    }
  }
  parts = base::Receiver<UploadMessage>();
  if (!refused && !body_complete->load()) refused = invalid_input("the upload broke off");

  // Refused, the action is only dropped: the batch removes its staging folder with all it held.
  auto finish = [chats, store, chat_id, action = std::move(action),
                 refused = std::move(refused)]() mutable -> std::expected<AttachOutcome, Refusal> {
    const std::shared_ptr<UploadAction> last = std::move(action);
    if (refused) return std::unexpected(std::move(*refused));
    return finish_attach_action(*chats, *store, chat_id, last->session, std::move(last->batch));
  };
  step.outcome = co_await base::run_long_blocking(std::move(finish));
  co_return step;
}

std::expected<void, Refusal> check_attach_session(const store::session::ChatStore& chats, std::string_view chat_id) {
  auto session = read_session(chats, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  return takes_new_records(*session);
}

std::expected<std::vector<std::string>, Refusal> read_attach_paths(const Json& body) {
  const Json* paths = body.is_object() ? find_member(body, "paths") : nullptr;
  if (paths == nullptr || !paths->is_array() || paths->empty()) return std::unexpected(bad_local_paths_refusal());
  std::vector<Json> elements(paths->begin(), paths->end());
  auto collected = collect_local_paths(elements);
  if (!collected) return std::unexpected(std::move(collected.error()));
  for (const std::string& path : *collected) {
    if (!std::filesystem::path(path).is_absolute()) return std::unexpected(bad_local_paths_refusal());
  }
  return collected;
}

bool paths_name_files_only(const std::vector<std::string>& paths) {
  return std::ranges::none_of(paths, [](const std::string& path) {
    std::error_code code;
    return std::filesystem::is_directory(path, code);
  });
}

}  // namespace corvanel::app
