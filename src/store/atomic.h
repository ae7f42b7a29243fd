#pragma once
// Whole-file replacement that a reader never sees half done: the content goes to a hidden
// temporary file beside the target (".<name>.<16 hex>.tmp"), is flushed to disk and renamed
// over the target, and the folder is flushed, so that a write that succeeded survives a power
// loss; a crash at any point before brings back the old content, whole, but never a torn one.
// Folders made for the target are flushed into theirs as well.
// A failed write or flush of the temporary file, or a failed rename, leaves the old target
// untouched, removes the temporary file and is an error. A failed flush of the folder after the
// rename is not: the new content is in effect (readers see it), so the write succeeds and the
// flush's failure is logged (flush_folder_after_change).
// Failures are StoreError::Io at the target (or, for write_all_to_file, at `path`).
#include "platform/unique_fd.h"
#include "store/store_error.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace corvanel::store {

// Writes every byte to an open file, repeating interrupted and partial writes; a write that
// accepts nothing fails with "failed to write whole buffer" instead of looping. `path` names
// the file in the error.
[[nodiscard]] std::expected<void, StoreError> write_all_to_file(int fd, std::string_view bytes,
                                                                const std::filesystem::path& path);

// Whether a change that took effect is known to outlast a power loss.
enum class Durability { on_disk, unknown };

enum class FileMode {
  normal,  // 0644
  secret,  // 0600, for files that hold secrets (also their temporary files)
};

// Missing parent folders are created. A target without a file name ("/", "a/..", "a/")
// fails with invalid_argument and "path has no file name".
[[nodiscard]] std::expected<void, StoreError> write_file_atomic(const std::filesystem::path& target,
                                                                std::string_view content,
                                                                FileMode mode = FileMode::normal);
// The same, answering whether the folder's flush after the rename succeeded, for a caller that
// must not acknowledge a change of unknown durability (flush_folder_after_change).
[[nodiscard]] std::expected<Durability, StoreError> write_file_atomic_durability(const std::filesystem::path& target,
                                                                                std::string_view content,
                                                                                FileMode mode = FileMode::normal);

// write_file_atomic, answering the file the target named before, held open: the rename then
// frees none of its blocks (which takes a while for a long file), and the file system frees
// them when the caller closes it, away from whoever waits for the write. An empty handle when
// the target did not exist or could not be opened (the rename freed that one itself).
[[nodiscard]] std::expected<platform::UniqueFd, StoreError> write_file_atomic_holding_old(
    const std::filesystem::path& target, std::string_view content, FileMode mode = FileMode::normal);

// The steps of write_file_atomic. write_temp_file answers the path of the written, flushed and
// closed temporary file beside `target` (removed again on any failure); rename_replacing moves
// it over the target in one atomic step, without flushing the folder (the caller does, with
// flush_folder_after_change, before it says the change is saved).
[[nodiscard]] std::expected<std::filesystem::path, StoreError> write_temp_file(const std::filesystem::path& target,
                                                                               std::string_view content,
                                                                               FileMode mode = FileMode::normal);
[[nodiscard]] std::expected<void, StoreError> rename_replacing(const std::filesystem::path& temp,
                                                               const std::filesystem::path& target);

// For a change that took effect in `folder` (a file renamed into it, made in it or removed
// from it): flushes the folder, so that the change outlasts a power loss. The change stands
// whatever the flush answers: readers see it already, and an answer of failure must mean that
// nothing changed. A failed flush is logged at warn with the folder and the error (the change's
// durability is unknown) and the caller acknowledges the change, except a security change (a
// device's revocation), which must not be told as done while a power loss could take it back:
// its caller reads the answer.
Durability flush_folder_after_change(const std::filesystem::path& folder);

// Removes a file (a link itself, not what it names) and flushes its folder after it, so that a
// removal that was answered does not come back after a power loss. True when it was removed,
// false when there was nothing to remove; an error when it could not be removed (nothing
// changed). The folder's flush as flush_folder_after_change.
[[nodiscard]] std::expected<bool, StoreError> remove_file_durable(const std::filesystem::path& path);

// Temporary files of this writer that a crash left (never read, and one may hold a secret that
// was deleted since): in `folder` itself, the regular files (links not followed) whose names
// are exactly this writer's pattern and that were last written before this process started,
// removed, except those this process is writing now, so that it is safe beside running
// writers, this process's and another's (a device command beside a server's start). Whatever
// else the folder holds stays. Failures are logged and left for the next start.
void remove_write_leftovers(const std::filesystem::path& folder);
// The same in each folder of the data folder that this build writes files into whole: the data
// folder itself (settings, review, keys, integration and remote-access files, the book list),
// chats, jobs, cram and graph.
void remove_write_leftovers_in_data_folder(const std::filesystem::path& data_dir);

// For tests that need a full disk without making one: every write_temp_file asks the check
// first, with its target, and fails with the error it answers (no_space_on_device, say) as the
// disk would, before creating anything; an empty error lets it go on. None is set unless a test
// sets one; an empty function clears it.
using WriteCheck = std::function<std::error_code(const std::filesystem::path& target)>;
void set_write_check_for_tests(WriteCheck check);

}  // namespace corvanel::store
