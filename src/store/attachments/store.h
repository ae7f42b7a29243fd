#pragma once
// The attachment store: the copies of the files and folders attached to sessions, under the
// data folder's `attachments` folder.
//
//   attachments/{chatId}/{storage}/{name}   one storage folder ("att_…") per stored copy
//   attachments/.staging/{chatId}-{stg_…}/  one staging folder per attach action in progress
//
// It hands out one attach lock per session (taken before the chat's write lock, held for a
// whole attach action or deletion), sweeps copies that no record names, removes copies, lists
// the files of a stored attachment and resolves a path inside a folder attachment. Blocking
// file work throughout: run it on the blocking pool. FIFOs, sockets and devices are never
// opened for reading: they could block for ever.
#include "platform/unique_fd.h"
#include "store/atomic.h"
#include "store/attachments/record.h"
#include "store/store_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace corvanel::base {
class AsyncMutex;
}

namespace corvanel::store::attachments {

// One file of a stored attachment.
struct AttachmentFilePath {
  std::string display_path;   // the record's name, then "/" and the relative path for a member
  std::string relative_path;  // inside the folder, "/"-separated; empty for a file attachment
  std::filesystem::path absolute_path;
};

class AttachmentStore {
 public:
  // Nothing is created on disk.
  explicit AttachmentStore(const std::filesystem::path& data_dir);

  const std::filesystem::path& root() const { return root_; }

  // The session's attach lock; the chat id is not checked. Locks are never dropped. A task
  // waits for it without a thread (`co_await lock->lock()`) and holds it across the jobs it
  // sends to the pools; no pool thread waits for it (an upload holds it for its whole body).
  std::shared_ptr<base::AsyncMutex> attachment_lock_for(std::string_view chat_id);

  // Removes every storage folder of the session whose name `keep` does not hold (removal marks
  // left alone). An unsafe chat id or a session without a folder does nothing; failures are
  // ignored.
  void sweep_unreferenced_attachments(std::string_view chat_id, const std::set<std::string, std::less<>>& keep) const;

  // The session folder, or one storage folder, with everything under it; a missing one is
  // success. Unsafe names fail with the unsafe-file-id error (the storage name checked first).
  // The session folder becomes its removal mark (".removing-{chatId}" beside it, a rename)
  // before anything in it goes, so that what a failure or a crash leaves of it is known to be
  // a deletion's: remove_folder_removals_left finishes it at start.
  [[nodiscard]] std::expected<void, StoreError> remove_attachment_dir(std::string_view chat_id) const;
  // At start: removes the session folders that remove_attachment_dir marked and could not
  // remove whole. Failures are logged and left for the next start.
  void remove_folder_removals_left() const;
  [[nodiscard]] std::expected<void, StoreError> remove_attachment_entry(std::string_view chat_id,
                                                                        std::string_view storage) const;

  // Freeing a copy before the session is saved without it (on a full disk that save needs the
  // room), in steps a crash may stop anywhere:
  //   begin_copy_removal  the storage folder becomes its removal mark (".removing-{storage}"
  //                       beside it, by a rename: no room needed) and what it held is removed;
  //                       the mark stays, empty. A missing storage folder is success (it is
  //                       gone already), and a mark an earlier try left is emptied.
  //   end_copy_removal    once the session is saved without a record naming the folder, the
  //                       mark goes (failures ignored).
  // A mark outlives its deletion only through a crash or a failed save: the records that name
  // its folder are then the ones to take out (copy_removals_left lists them; the sweep leaves
  // marks alone). Unsafe names fail with the unsafe-file-id error.
  [[nodiscard]] std::expected<void, StoreError> begin_copy_removal(std::string_view chat_id,
                                                                   std::string_view storage) const;
  void end_copy_removal(std::string_view chat_id, std::string_view storage) const;
  struct CopyRemoval {
    std::string chat_id;
    std::string storage;
  };
  std::vector<CopyRemoval> copy_removals_left() const;
  // The storage names of the session's removal marks: copies freed whose records may still be
  // saved (a crash, or a save that failed on a full disk). Such a record names nothing: readers
  // leave it out. Empty for an unsafe chat id or a session without a folder.
  std::set<std::string, std::less<>> copies_being_removed(std::string_view chat_id) const;

  // The chat ids that have a session folder (names that are safe file ids), in no set order.
  std::vector<std::string> session_folder_ids() const;

  // Removes everything in the staging area: at start, before any attach action, it holds only
  // what the actions of an earlier run left when they never ended (a crash). Failures ignored.
  void remove_staging_leftovers() const;

  // A file record's file, or every regular file of a folder record, depth first in folded
  // name order, links left out; empty when the record's path or the chat id is unsafe.
  std::vector<AttachmentFilePath> attachment_file_paths(std::string_view chat_id, const AttachmentRecord& record) const;

  // The canonical path of the attachment, or of `member` inside a folder attachment. Fails
  // with not_found "no such file" when the copy or the member is missing (or the chat id or the
  // record's path names no folder), and with invalid_argument "that path is not inside this
  // attachment" for a member of a file attachment, a refused member path, or one that leads
  // outside the copy. A link anywhere below the session folder on the way to it (the store
  // never makes one) is not followed: not_found, wherever it leads.
  [[nodiscard]] std::expected<std::filesystem::path, StoreError> resolve_attachment_member(
      std::string_view chat_id, const AttachmentRecord& record, std::optional<std::string_view> member) const;

 private:
  std::filesystem::path root_;
  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<base::AsyncMutex>> locks_;
};

// The keep set of a session's sweep: the storage folder (first_path_segment of the path) of
// every record, readable or not. An entry kept as raw JSON still owns its copy: its "path"
// (and its "id", the storage name a copy is minted with) are read from the JSON, so a record
// that this build cannot read never has its files swept. None when the list cannot tell which
// copies it owns: the member is not an array (`unread`), or an entry kept raw names no storage
// folder (neither a usable "path" nor an "id"); then every copy of the session is kept.
std::optional<std::set<std::string, std::less<>>> attachment_keep_set(
    const base::LenientListOrRaw<AttachmentRecord>& records);

// The bytes of a session's stored copies: each storage folder counted once, with the size of
// the first record that names it.
std::uint64_t attachments_total_bytes(const std::vector<AttachmentRecord>& records);

// copy_capped: copies a regular file into a new or truncated file, hashing it and keeping its
// first 8,192 bytes, and flushes the copy to disk. A source longer than `limit` is TooLarge
// (the partial copy stays for the caller to delete); a source that is not a regular file is
// Failed without being read.
struct CopyDone {
  std::string digest;  // SHA-256, 64 lower-case hex digits
  std::uint64_t size = 0;
  std::string head;
};
struct CopyTooLarge {};
struct CopyFailed {
  StoreError error;  // Io at the source (reading) or the destination (writing)
};
using CopyOutcome = std::variant<CopyDone, CopyTooLarge, CopyFailed>;

inline constexpr std::size_t kHeadBytes = 8192;

CopyOutcome copy_capped(const std::filesystem::path& source, const std::filesystem::path& destination,
                        std::uint64_t limit);

// Removes a file or a folder with everything under it, ignoring failures: for staged copies
// and leftovers that nothing depends on.
void remove_quietly(const std::filesystem::path& path);

// Whether `path` is a folder itself, not a link to one (lstat). The store never makes a link:
// one at a folder the tidies walk (the staging area, a session folder) leads to a folder that
// is not the store's, and nothing is removed through it.
bool is_folder_not_link(const std::filesystem::path& path);

// One regular file found under a folder.
struct FolderFile {
  std::string relative_path;
  std::filesystem::path absolute_path;
};
// Appends every regular file under `folder` (links and special files left out), each level in
// folded name order, subfolders at their place; `prefix` starts the relative paths.
void list_folder_files(const std::filesystem::path& folder, std::string_view prefix, std::vector<FolderFile>& files);

// One entry of a listed folder: its name as it is on disk, as text (U+FFFD where it is not
// UTF-8), and its type as the listing told it, links not followed (symlink, directory, regular,
// unknown for anything else; none when it could not be told), so that a walk needs no call per
// entry to tell folders from files.
struct FolderEntry {
  std::string raw_name;
  std::string name;
  std::filesystem::file_type type = std::filesystem::file_type::none;
};
// The folder's entries in folded order (lower-cased names compared by bytes, stable); none
// when the folder cannot be listed. Entries that fail while listing are left out.
std::optional<std::vector<FolderEntry>> list_folder_sorted(const std::filesystem::path& folder);

// Whether `path` is `base` or lies under it, compared component by component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace corvanel::store::attachments
