#pragma once
// The chat store: one JSON file per chat, chats/{id}.json in the data folder. It keeps no file
// open. Blocking file work: run it on the blocking pool.
//
// The record last written, or read with its text (`load_session_snapshot`), is kept for a few
// chats (bounded in count and bytes), so that a long chat is not parsed again on every use;
// reads that go over every chat do not push those out. Each use checks the file first, by its
// stamp when that is old enough to trust (store/file_stamp.h), else by reading the file and
// comparing it with the text kept. A save of a chat kept with this build's own text copies the messages
// that did not change from that text instead of encoding them again.
//
// Writers that load, change and save a chat hold that chat's write lock (`write_lock_for`)
// across the three steps (a writer that only appends messages does so through a draft,
// `Append`); readers take no lock. A writer that worked on its own copy without the lock
// (compaction, while a model summarised) saves with `save_session_merged`, which takes over what
// others stored meanwhile. A chat's lock is its own: on a slow disk a writer waits only for the
// flushes of other writers of the same chat, never for another chat's.
#include "store/session/record.h"
#include "store/store_error.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::base {
class AsyncMutex;
class Semaphore;
}

namespace corvanel::store::session {

// The file of a record in `dir`; the unsafe-id error for an id that is not a plain file name.
[[nodiscard]] std::expected<std::filesystem::path, StoreError> record_file_path(const std::filesystem::path& dir,
                                                                                std::string_view id);

// A chat's record with the exact text of the file it was read from: a later read of the file,
// unchanged byte for byte, takes the record without parsing it again (`reload_session`). Both
// are shared with what the store keeps of the chat and never change: a reader that needs to
// change the record changes its own copy (reload_session gives one).
struct SessionSnapshot {
  std::shared_ptr<const SessionRecord> record;
  std::shared_ptr<const std::string> text;
};

// What a merged save did.
enum class MergedSave {
  saved,           // written, with the stored changes taken over
  chat_deleted,    // the chat was deleted meanwhile; nothing written (it is not brought back)
  newer_kept,      // a newer build stored the chat meanwhile; nothing written over it
};

// Carries into `mine` (the record about to be saved) what other writers stored: title, title
// source and usage, subject and its usage, annotations, attachments and their size, model
// settings, extraction runs and the review sitting are taken from `stored`. The transcript is
// `mine`'s, with the `inverted` flag of stored markers copied into the same markers, and every
// stored message that `mine` does not hold (by id; raw messages without id by value) appended
// after it in stored order, so that a reply saved meanwhile is not lost.
void merge_stored_changes(SessionRecord& mine, const SessionRecord& stored);

class ChatStore {
  struct KeptChat;

 public:
  explicit ChatStore(const std::filesystem::path& data_dir);

  // A chat a writer appends to under its write lock (`reload_to_append`, then `save_appended`).
  // Its stored messages stay as they are: the draft shows them and takes new ones after them,
  // so that the save copies their text from the file's, neither encoding nor comparing them.
  class Append {
   public:
    const SessionRecord& record() const { return *record_; }
    void append(StoredMessage message) { record_->messages.push_back(std::move(message)); }
    base::LenientListOrRaw<attachments::AttachmentRecord>& attachments() { return record_->attachments; }
    void set_updated_at(std::string at) { record_->updated_at = std::move(at); }
    // The record as it will be kept, for readers while it is saved; the draft is not changed
    // after this.
    std::shared_ptr<const SessionRecord> shared() const { return record_; }

   private:
    friend class ChatStore;
    Append(std::shared_ptr<SessionRecord> record, std::shared_ptr<KeptChat> base, std::size_t stored)
        : record_(std::move(record)), base_(std::move(base)), stored_messages_(stored) {}
    std::shared_ptr<SessionRecord> record_;
    std::shared_ptr<KeptChat> base_;  // the text the stored messages are copied from, if any
    std::size_t stored_messages_ = 0;
  };

  const std::filesystem::path& dir() const { return chats_dir_; }

  // The chat's record; none when there is no such file or the record is newer than this build
  // (logged as a downgrade refusal, the file left untouched). Fails with the unsafe-id error
  // before touching the disk, the I/O error of a failed read, or the corrupt-file error (also
  // for a file whose stored id is not its file name's).
  [[nodiscard]] std::expected<std::optional<SessionRecord>, StoreError> load_session(std::string_view chat_id) const;
  // load_session for each id, in the ids' order: the files are read and parsed a few at once
  // (base/parallel.h), for a reader that needs hundreds of chats.
  using LoadedSession = std::expected<std::optional<SessionRecord>, StoreError>;
  [[nodiscard]] std::vector<LoadedSession> load_sessions(std::span<const std::string_view> chat_ids) const;
  // What the background checks need of a chat (record_json.h `parse_session_tail`): its own
  // model settings and its messages from the last assistant message on; none and failures as
  // load_session gives them (a newer record reads as absent), the other members unread.
  struct SessionTail {
    std::optional<SessionModelSettings> settings;
    std::vector<StoredMessage> messages;
  };
  [[nodiscard]] std::expected<std::optional<SessionTail>, StoreError> load_session_tail(std::string_view chat_id) const;
  // The chat as the keep holds it, its file not looked at: for a first look by a writer that
  // reads the chat again under its write lock before it writes (`reload_to_append`), which
  // finds any change made on disk meanwhile. None when the chat is not kept.
  [[nodiscard]] std::optional<SessionSnapshot> kept_snapshot(std::string_view chat_id) const;
  // Until the times of a kept chat's file have settled after a write, every read compares the
  // file with the kept text (see above). Called when they may have (a writer that expects the
  // chat to be read again soon, such as its next message after a turn), this compares once, so
  // that later reads take the stamp alone while it holds. Answers how long to wait before
  // calling again when the times have not settled yet; none when done, or when there is nothing
  // kept to trust.
  std::optional<std::chrono::nanoseconds> trust_kept_once_settled(std::string_view chat_id) const;
  // load_session, keeping the file's text beside the record.
  [[nodiscard]] std::expected<std::optional<SessionSnapshot>, StoreError> load_session_snapshot(
      std::string_view chat_id) const;
  // load_session for a chat read before: when the file still holds `earlier`'s text byte for
  // byte, a copy of `earlier`'s record is the answer and nothing is parsed; otherwise the file
  // is parsed.
  [[nodiscard]] std::expected<std::optional<SessionRecord>, StoreError> reload_session(std::string_view chat_id,
                                                                                       SessionSnapshot earlier) const;

  // reload_session as a draft to append to, for a writer holding the chat's write lock. The kept
  // record is taken over rather than copied when nothing else holds it: the keep holds the
  // chat again once the draft is saved (a draft dropped unsaved leaves it unkept, and the next
  // read parses the file). None when there is no such chat.
  [[nodiscard]] std::expected<std::optional<Append>, StoreError> reload_to_append(std::string_view chat_id,
                                                                                  SessionSnapshot earlier) const;
  // Saves the draft as save_session does, keeping its record (answered).
  [[nodiscard]] std::expected<std::shared_ptr<const SessionRecord>, StoreError> save_appended(Append draft) const;

  // Whether the chat's file still holds `earlier`'s text byte for byte, so that `earlier`'s
  // record is what a read would give (nothing is parsed); false for a missing file.
  [[nodiscard]] std::expected<bool, StoreError> snapshot_current(std::string_view chat_id,
                                                                 const SessionSnapshot& earlier) const;

  // Writes the record, stamped version 1, to the file named after its id (replaced atomically).
  // What was kept of the chat before is not freed here but by a later store call
  // (`release_replaced`, or the next save), so that a long chat's old record is not freed on
  // the way of the call that wrote the new one; nor is the file replaced: it is held open
  // until then, so that the file system frees its blocks then too.
  [[nodiscard]] std::expected<void, StoreError> save_session(const SessionRecord& record) const;
  // The same, keeping the record itself rather than a copy; the answer is the record as kept
  // (shared: it never changes).
  [[nodiscard]] std::expected<std::shared_ptr<const SessionRecord>, StoreError> save_session(
      SessionRecord&& record) const;

  // Frees what saves replaced since the last call, in the keep and on disk. Cheap when there
  // is nothing.
  void release_replaced() const;

  // Takes the chat's write lock (`lock`), reloads the chat and merges (merge_stored_changes),
  // then saves. A reload that fails with an I/O error fails the save (nothing written); a
  // corrupt file is moved aside and replaced by the caller's record unmerged.
  [[nodiscard]] std::expected<MergedSave, StoreError> save_session_merged(SessionRecord& record) const;

  // The chat's write lock; the id is not checked. A task waits for it without a thread
  // (`co_await lock->lock()`, as run_chat_write in chat_write.h does) and lends it to the
  // blocking job it then sends (`HeldHere`), so that no pool thread waits while another writer
  // of the chat flushes: the threads stay free for reads and for other chats. The same id gives
  // the same lock while anyone holds or waits for it.
  [[nodiscard]] std::shared_ptr<base::AsyncMutex> write_lock_for(std::string_view chat_id) const;

  // Seats for the writers in the blocking pool at once, taken after the chat's lock: fewer than
  // the pool's four threads, so that however many chats are saved at once on a slow disk, reads
  // find a thread that no flush holds.
  static constexpr std::size_t kWritersAtOnce = 2;
  [[nodiscard]] const base::Semaphore& write_seats() const { return *write_seats_; }

  // The chat's write lock held, until dropped; empty when the calling thread was lent it.
  class WriteHold {
   public:
    WriteHold() = default;

   private:
    friend class ChatStore;
    std::shared_ptr<base::AsyncMutex> lock_;  // keeps the same lock for the id while held
    std::shared_ptr<void> permit_;
  };
  // The chat's write lock, waited for on the calling thread unless this thread runs a job that
  // was lent it (the hold is then empty). Writers in blocking code take it so, and are sent by
  // their tasks through run_chat_write; only the start's tidy waits here on a thread of the
  // blocking pool, and an attach action's commit on one of the long-work pool.
  [[nodiscard]] WriteHold lock(std::string_view chat_id) const;

  // For its lifetime, the calling thread holds `lock`, which its task took: `lock(chat_id)`
  // on this thread gives an empty hold instead of waiting for itself.
  class HeldHere {
   public:
    explicit HeldHere(const base::AsyncMutex& lock);
    ~HeldHere();
    HeldHere(const HeldHere&) = delete;
    HeldHere& operator=(const HeldHere&) = delete;

   private:
    const base::AsyncMutex* lock_;
  };

  // A missing file is success.
  [[nodiscard]] std::expected<void, StoreError> delete_session(std::string_view chat_id) const;
  // A deletion of the chat in steps a crash may stop anywhere: its intent is made durable
  // first, so that the start (or the learner's next deletion) finishes what is left.
  //   begin_session_removal  the record becomes the chat's removal mark, by a rename (no room
  //                          needed), named after the graph mode asked
  //                          (".removing-delete-nodes-{id}" or ".removing-preserve-graph-{id}"),
  //                          and is emptied (what it held is freed). A mark an earlier try
  //                          left takes the mode asked now; so does a record written after it
  //                          (it replaces the mark). False when there is neither record nor
  //                          mark. From here the chat is neither listed nor read.
  //   end_session_removal    once nothing of the chat is left, the mark goes (failures ignored).
  // Callers hold the chat's write lock for begin_session_removal. Unsafe ids fail with the
  // unsafe-file-id error (begin) or name no mark.
  struct SessionRemoval {
    std::string chat_id;
    bool delete_nodes = false;
  };
  [[nodiscard]] std::expected<bool, StoreError> begin_session_removal(std::string_view chat_id,
                                                                      bool delete_nodes) const;
  void end_session_removal(std::string_view chat_id) const;
  // The chat's mark, if any (the mode it names); an error when the folder cannot be read.
  [[nodiscard]] std::expected<std::optional<SessionRemoval>, StoreError> session_removal(std::string_view chat_id) const;
  // Every mark in the folder, in byte order of the ids; a missing folder gives none.
  [[nodiscard]] std::expected<std::vector<SessionRemoval>, StoreError> session_removals_left() const;

  // A turn's mark, ".turn-{id}" beside the records: written when a learner's input starts a
  // turn, before the input is stored, naming the last message the turn follows (the input, or
  // for an input that adds none the message the turn continues after); it goes once the turn's
  // reply is saved. A mark found at start names a turn that a stop may have cut off: the
  // record tells (a turn's settlement stores its usage, naming its first reply). Written
  // without a flush: its name reaches the disk with the input's save, which flushes the same
  // folder, and a mark that reads empty (its content lost to a power loss) still names a turn
  // that started. Unsafe ids fail with the unsafe-file-id error (mark) or name no mark.
  struct TurnMark {
    std::string chat_id;
    std::string after_message_id;  // empty when the mark cannot be read
  };
  [[nodiscard]] std::expected<void, StoreError> mark_turn_started(std::string_view chat_id,
                                                                  std::string_view after_message_id) const;
  void clear_turn_mark(std::string_view chat_id) const;
  // Every mark in the folder, in byte order of the ids; a missing folder gives none.
  [[nodiscard]] std::expected<std::vector<TurnMark>, StoreError> turn_marks_left() const;

  // Whether any entry of the record's name exists (nothing is read); false for an unsafe id.
  bool session_exists(std::string_view chat_id) const;
  // The same, telling "no such record" (false; an unsafe id never names one) from "cannot be
  // checked" (an error: the folder cannot be read).
  [[nodiscard]] std::expected<bool, StoreError> session_file_present(std::string_view chat_id) const;
  // The ids of the "<id>.json" files, in byte order; a missing folder gives none.
  [[nodiscard]] std::expected<std::vector<std::string>, StoreError> list_session_ids() const;
  // Whether the chats folder is there and can be listed (a link followed), telling an empty
  // folder from one that is missing, unreadable or a link to nothing (a disk not mounted, a
  // restore not finished): the error says which. The start's tidy asks it before it takes
  // anything from the records it finds or does not find.
  [[nodiscard]] std::expected<void, StoreError> check_folder_readable() const;

 private:
  struct Loaded;
  // With `earlier`, its record is the answer when the file holds its text; with `shared`,
  // the answer is shared with the keep (with the file's text), never a record of its own.
  [[nodiscard]] std::expected<Loaded, StoreError> load(std::string_view chat_id, const SessionSnapshot* earlier = nullptr,
                                                       bool shared = false) const;
  // Writes `written`; once it is on disk, keeps what `to_keep()` gives (a record equal to it,
  // which the store made itself: a draft may take it over). With `base`, the first `stored`
  // messages are copied from its text unlooked at; otherwise each message that is as the kept
  // text has it. `base_text`: the base's text taken from it when nothing else can read it, so
  // that an append grows that text where it stands.
  template <typename Keep>
  [[nodiscard]] std::expected<std::shared_ptr<const SessionRecord>, StoreError> save(
      const SessionRecord& written, Keep&& to_keep, const KeptChat* base = nullptr, std::size_t stored = 0,
      std::string base_text = {}) const;

  std::filesystem::path chats_dir_;
  struct WriteLocks;
  std::shared_ptr<WriteLocks> write_locks_;
  std::shared_ptr<base::Semaphore> write_seats_;
  struct KeptChats;
  std::shared_ptr<KeptChats> kept_;  // shared by copies of the store, as the write locks are
};

}  // namespace corvanel::store::session
