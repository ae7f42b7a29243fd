/*
 * Keeps the stored copies of session attachments under one root folder: it copies files in, lists
 * and resolves them for reading, and removes them so that a crash can be recovered from. Deletions
 * go through a rename to a removal mark, and the functions run at start find those marks and
 * finish or report them. For a single copy the order is begin_copy_removal, then saving the
 * session without the record, then end_copy_removal. attachment_keep_set turns a session's records
 * into the names that sweep_unreferenced_attachments spares. The object holds just the root path
 * and a mutex-guarded map of session locks, so the rest of its state is the folder tree itself.
 */
#include "store/attachments/store.h"

#include "base/async/mutex.h"
#include "base/crypto.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/file_info.h"
#include "platform/files.h"
#include "store/atomic.h"
#include "store/attachments/names.h"
#include "store/paths.h"

#include <algorithm>
#include <system_error>

namespace corvanel::store::attachments {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 65536;
// The leading dot matters: a safe file id holds none, so a mark is never listed as a session and
// cannot be passed in as a chat id or storage name.
constexpr std::string_view kRemovalMark = ".removing-";
constexpr std::string_view kStagingName = ".staging";
constexpr std::string_view kStoreLog = "corvanel_store::attachstore";

// The two refusals of resolve_attachment_member, worded as the attachment read answers them.
StoreError member_missing() { return StoreError::not_found("no such file"); }
StoreError member_outside() { return StoreError::invalid_argument("that path is not inside this attachment"); }

// Whether a link stands anywhere on the way from the session folder (itself included) down
// to `target`, which lies under it. The store never makes a link, so one there was planted.
bool link_on_the_way(const fs::path& session_dir, const fs::path& target) {
  // Grows one component at a time and tests each prefix without following it. For a target
  // `S/att_1/lab/a.txt` under session folder `S`, the paths tested are `S`, `S/att_1`,
  // `S/att_1/lab` and the file itself. Folders above `S` are not tested, so the data folder may
  // itself be reached through a link. A path whose information cannot be read counts as no link.
  fs::path at = session_dir;
  auto step = [&at] {
    auto info = platform::file_info_no_follow(at);
    return info && info->is_symlink();
  };
  if (step()) return true;
  for (const fs::path& part : target.lexically_relative(session_dir)) {
    at /= part;
    if (step()) return true;
  }
  return false;
}

// Removes a folder with everything under it; a missing folder is success.
[[nodiscard]] std::expected<void, StoreError> remove_tree(const fs::path& path) {
  std::error_code code;
  fs::remove_all(path, code);
  if (code && code != std::errc::no_such_file_or_directory) return std::unexpected(StoreError::io(path, code));
  return {};
}

}  // namespace

// A link is removed as a name and its target stays, since remove_all does not follow links. The
// error code overload keeps file system failures from throwing.
void remove_quietly(const fs::path& path) {
  std::error_code code;
  fs::remove_all(path, code);
}

bool is_folder_not_link(const fs::path& path) {
  auto info = platform::file_info_no_follow(path);
  return info && info->is_directory();
}

AttachmentStore::AttachmentStore(const fs::path& data_dir) : root_(attachments_dir(data_dir)) {}

// A new map entry starts as a null pointer and is filled under the same guard, so no other caller
// can see it null. Since entries stay in the map, two callers naming the same chat get the same
// lock, which is what makes it exclude them from each other.
std::shared_ptr<base::AsyncMutex> AttachmentStore::attachment_lock_for(std::string_view chat_id) {
  std::lock_guard guard(locks_mutex_);
  auto [it, inserted] = locks_.try_emplace(std::string(chat_id));
  if (inserted) it->second = std::make_shared<base::AsyncMutex>();
  return it->second;
}

// An empty `keep` removes every storage folder of the session. A caller that got none from
// attachment_keep_set must therefore skip the sweep, not pass an empty set.
void AttachmentStore::sweep_unreferenced_attachments(std::string_view chat_id,
                                                     const std::set<std::string, std::less<>>& keep) const {
  if (!base::is_safe_file_id(chat_id)) return;
  const fs::path session_dir = root_ / chat_id;
  if (!is_folder_not_link(session_dir)) return;
  std::error_code code;
  fs::directory_iterator it(session_dir, code);
  if (code) return;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    const fs::path entry = it->path();
    // The repaired text serves for comparing and logging only; the removal uses `entry`, which
    // holds the name's bytes as they are on disk.
    std::string name = base::repair_utf8(entry.filename().native());
    if (keep.contains(name) || name.starts_with(kRemovalMark)) continue;
    log::warn(kStoreLog, "removing an unreferenced attachment copy chat={} storage={}", chat_id, name);
    // Only folders are removed: anything else in a session folder is not ours to delete.
    auto info = platform::file_info_no_follow(entry);
    if (info && info->is_directory()) remove_quietly(entry);
  }
}

// Checking the id first also protects the path building: joining an absolute path would replace
// the root, and a name with ".." would climb out of it.
std::expected<void, StoreError> AttachmentStore::remove_attachment_dir(std::string_view chat_id) const {
  if (!base::is_safe_file_id(chat_id)) return std::unexpected(StoreError::unsafe_file_id(std::string(chat_id)));
  const fs::path folder = root_ / chat_id;
  const fs::path mark = root_ / (std::string(kRemovalMark) + std::string(chat_id));
  // The old mark has to go first, because a folder cannot be renamed over one that still has
  // entries. A failure here does not end the call: the rename is still tried, and the result is
  // kept for the case where no session folder exists.
  auto earlier = remove_tree(mark);  // what an earlier try left
  std::error_code code;
  fs::rename(folder, mark, code);
  if (!code) {
    // The mark on the disk before the session's removal mark may go: the start removes it.
    flush_folder_after_change(root_);
    return remove_tree(mark);
  }
  // With no session folder left, the only work was the earlier mark, so its result is the answer:
  // success if it is gone or never existed, an error if part of it stays. A repeated call can thus
  // finish a deletion that had already got past the rename.
  if (code == std::errc::no_such_file_or_directory) return earlier;
  // Not to be marked (a mount point, an earlier mark that stays): removed where it stands.
  auto removed = remove_tree(folder);
  flush_folder_after_change(root_);
  return removed;
}

void AttachmentStore::remove_folder_removals_left() const {
  std::error_code code;
  fs::directory_iterator it(root_, code);
  if (code) return;
  // Marks are collected before any is removed, because whether a running directory iterator
  // notices such changes is unspecified.
  std::vector<fs::path> marks;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    const std::string name = it->path().filename().native();
    // The rest of the name must be a safe id too: `.removing-abc` is taken as the mark of session
    // `abc`, while a bare `.removing-` or one followed by an unsafe name is left alone.
    if (name.starts_with(kRemovalMark) && base::is_safe_file_id(std::string_view(name).substr(kRemovalMark.size()))) {
      marks.push_back(it->path());
    }
  }
  for (const fs::path& mark : marks) {
    const std::string chat_id = mark.filename().native().substr(kRemovalMark.size());
    log::warn(kStoreLog, "removing what a session deletion left of its attachments chat={}", chat_id);
    if (auto removed = remove_tree(mark); !removed) {
      log::warn(kStoreLog, "a deleted session's attachments could not be removed chat={} error={}", chat_id,
                removed.error().text());
    }
  }
}

// Removes the folder under its own name, without a mark or a flush. If this is interrupted, what
// remains still looks like a stored copy, unlike with begin_copy_removal.
std::expected<void, StoreError> AttachmentStore::remove_attachment_entry(std::string_view chat_id,
                                                                         std::string_view storage) const {
  if (!base::is_safe_file_id(storage)) return std::unexpected(StoreError::unsafe_file_id(std::string(storage)));
  if (!base::is_safe_file_id(chat_id)) return std::unexpected(StoreError::unsafe_file_id(std::string(chat_id)));
  return remove_tree(root_ / chat_id / storage);
}

namespace {

// Removes what a folder holds, keeping the folder; a missing folder is success. Anything but a
// folder (a link put in place of a copy, above all) is left for its mark's removal, which
// takes the name alone: nothing is followed.
[[nodiscard]] std::expected<void, StoreError> empty_folder(const fs::path& folder) {
  auto info = platform::file_info_no_follow(folder);
  if (!info || !info->is_directory()) return {};
  std::error_code code;
  fs::directory_iterator it(folder, code);
  if (code) {
    if (code == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(StoreError::io(folder, code));
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) return std::unexpected(StoreError::io(folder, code));
    entries.push_back(it->path());
  }
  // Stops at the first entry that cannot be removed and leaves the later ones. Calling again is
  // enough to go on, since entries already gone are simply not listed.
  for (const fs::path& entry : entries) {
    if (auto removed = remove_tree(entry); !removed) return removed;
  }
  return {};
}

}  // namespace

// Can be repeated after a failure at any step. For storage `att_1`, a first call may rename it to
// `.removing-att_1` and then fail while emptying it; the next call empties that mark, finds no
// `att_1` to rename, and succeeds.
std::expected<void, StoreError> AttachmentStore::begin_copy_removal(std::string_view chat_id,
                                                                   std::string_view storage) const {
  if (!base::is_safe_file_id(storage)) return std::unexpected(StoreError::unsafe_file_id(std::string(storage)));
  if (!base::is_safe_file_id(chat_id)) return std::unexpected(StoreError::unsafe_file_id(std::string(chat_id)));
  const fs::path session_dir = root_ / chat_id;
  const fs::path copy = session_dir / storage;
  const fs::path mark = session_dir / (std::string(kRemovalMark) + std::string(storage));
  // An earlier try's mark is emptied first: a rename over an empty folder replaces it.
  if (auto emptied = empty_folder(mark); !emptied) return emptied;
  std::error_code code;
  fs::rename(copy, mark, code);
  if (code && code != std::errc::no_such_file_or_directory) return std::unexpected(StoreError::io(copy, code));
  // On the disk before the record that names the copy goes: a power loss leaves a removal that
  // the start finishes, never the copy back.
  if (!code) flush_folder_after_change(session_dir);
  // Empties what the rename just brought in. The empty mark must stay until the session is saved,
  // because copies_being_removed reads it to tell that a record still naming this storage has lost
  // its copy.
  return empty_folder(mark);
}

// To be called only after the session is saved without the record. Removing the mark earlier would
// leave a saved record naming a copy that is gone, with nothing on disk to say so.
void AttachmentStore::end_copy_removal(std::string_view chat_id, std::string_view storage) const {
  if (!base::is_safe_file_id(storage) || !base::is_safe_file_id(chat_id)) return;
  remove_quietly(root_ / chat_id / (std::string(kRemovalMark) + std::string(storage)));
}

std::set<std::string, std::less<>> AttachmentStore::copies_being_removed(std::string_view chat_id) const {
  std::set<std::string, std::less<>> marked;
  if (!base::is_safe_file_id(chat_id)) return marked;
  std::error_code code;
  fs::directory_iterator it(root_ / chat_id, code);
  if (code) return marked;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kRemovalMark)) continue;
    std::string storage = name.substr(kRemovalMark.size());
    if (base::is_safe_file_id(storage)) marked.insert(std::move(storage));
  }
  return marked;
}

// Looks only inside session folders, so the marks of whole sessions, which stand beside them in
// the root, are not reported here; remove_folder_removals_left deals with those.
std::vector<AttachmentStore::CopyRemoval> AttachmentStore::copy_removals_left() const {
  std::vector<CopyRemoval> left;
  for (const std::string& chat_id : session_folder_ids()) {
    for (const std::string& storage : copies_being_removed(chat_id)) left.push_back({chat_id, storage});
  }
  return left;
}

std::vector<std::string> AttachmentStore::session_folder_ids() const {
  std::vector<std::string> ids;
  std::error_code code;
  fs::directory_iterator it(root_, code);
  if (code) return ids;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    std::string name = it->path().filename().native();
    // A safe file id holds no dot, so the staging area is never taken for a session.
    if (!base::is_safe_file_id(name)) continue;
    auto info = platform::file_info_no_follow(it->path());
    if (info && info->is_directory()) ids.push_back(std::move(name));
  }
  return ids;
}

void AttachmentStore::remove_staging_leftovers() const {
  // Tested before listing because a directory iterator follows a link given as its starting
  // folder, and the entries behind it would then be removed.
  if (!is_folder_not_link(root_ / kStagingName)) return;
  std::error_code code;
  fs::directory_iterator it(root_ / kStagingName, code);
  if (code) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) {
    log::warn(kStoreLog, "removing what an unfinished attach action left staging={}",
              base::repair_utf8(leftover.filename().native()));
    remove_quietly(leftover);
  }
}

// An empty result does not tell an unsafe path from a missing copy or an empty folder;
// resolve_attachment_member is the one that reports errors.
std::vector<AttachmentFilePath> AttachmentStore::attachment_file_paths(std::string_view chat_id,
                                                                       const AttachmentRecord& record) const {
  std::vector<AttachmentFilePath> paths;
  auto relative = safe_relative_path(record.path);
  if (!base::is_safe_file_id(chat_id) || !relative) return paths;
  const fs::path full = root_ / chat_id / *relative;
  if (record.kind == AttachmentKind::folder) {
    std::vector<FolderFile> files;
    list_folder_files(full, "", files);
    paths.reserve(files.size());
    for (FolderFile& file : files) {
      // The order of the fields matters: a braced list is evaluated left to right, so the display
      // path is built from `relative_path` before that string is moved away. A record named `lab`
      // with member `raw/a.csv` gives `lab/raw/a.csv` and `raw/a.csv`.
      paths.push_back({record.name + "/" + file.relative_path, std::move(file.relative_path),
                       std::move(file.absolute_path)});
    }
    return paths;
  }
  // As a folder's members: a link standing in for the stored copy is not followed.
  auto info = platform::file_info_no_follow(full);
  if (info && info->is_regular()) paths.push_back({record.name, "", full});
  return paths;
}

std::expected<fs::path, StoreError> AttachmentStore::resolve_attachment_member(
    std::string_view chat_id, const AttachmentRecord& record, std::optional<std::string_view> member) const {
  auto relative = safe_relative_path(record.path);
  if (!relative || !base::is_safe_file_id(chat_id)) return std::unexpected(member_missing());
  const fs::path session_dir = root_ / chat_id;
  const fs::path base = session_dir / *relative;
  fs::path target = base;
  if (member) {
    if (record.kind == AttachmentKind::file) return std::unexpected(member_outside());
    auto member_relative = safe_relative_path(*member);
    if (!member_relative) return std::unexpected(member_outside());
    target = base / *member_relative;
  }
  std::error_code code;
  // Resolving needs the path to exist, so a missing copy or member is found here and answered as
  // not found.
  fs::path canonical_base = fs::canonical(base, code);
  if (code) return std::unexpected(member_missing());
  fs::path canonical_target = fs::canonical(target, code);
  if (code) return std::unexpected(member_missing());
  // Both sides are resolved, so this compares real locations. If the copy itself were replaced by
  // a link, both would resolve through it and this test would pass; the link test that follows is
  // what stops that case.
  if (!path_is_within(canonical_target, canonical_base)) return std::unexpected(member_outside());
  // A link in place of the copy, or of a folder or file in it, is not followed even where it
  // leads inside: it was not made by the store.
  if (link_on_the_way(session_dir, target)) return std::unexpected(member_missing());
  return canonical_target;
}

// None and an empty set mean opposite things: none says that nothing may be swept, an empty set
// that no copy is owned. A path `att_1/notes.txt` contributes `att_1`.
std::optional<std::set<std::string, std::less<>>> attachment_keep_set(
    const base::LenientListOrRaw<AttachmentRecord>& records) {
  if (records.unread) return std::nullopt;
  std::set<std::string, std::less<>> keep;
  for (const AttachmentRecord& record : records.items) keep.emplace(first_path_segment(record.path));
  for (const auto& [position, raw] : records.kept) {
    bool names_one = false;
    if (raw.is_object()) {
      if (auto path = raw.find("path"); path != raw.end() && path->is_string()) {
        auto storage = first_path_segment(path->get_ref<const std::string&>());
        if (!storage.empty()) {
          // Both the path's folder and the id are kept when an entry has both. If they differ,
          // this spares one name too many, which costs disk space but no files.
          keep.emplace(storage);
          names_one = true;
        }
      }
      if (auto id = raw.find("id"); id != raw.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        keep.emplace(id->get_ref<const std::string&>());
        names_one = true;
      }
    }
    // One entry that names nothing makes the whole answer none, since any folder in the session
    // could be its copy.
    if (!names_one) return std::nullopt;
  }
  return keep;
}

std::uint64_t attachments_total_bytes(const std::vector<AttachmentRecord>& records) {
  std::uint64_t total = 0;
  std::set<std::string_view> seen;
  for (const AttachmentRecord& record : records) {
    // The insertion succeeds only for a folder not seen before. Two records under `att_1` with
    // sizes 10 and 30 add 10, the first one's size. The set holds views, so the records must not
    // change during the loop.
    if (seen.insert(first_path_segment(record.path)).second) total += record.size;
  }
  return total;
}

CopyOutcome copy_capped(const fs::path& source, const fs::path& destination, std::uint64_t limit) {
  auto failed = [](const fs::path& path, std::error_code code) {
    return CopyOutcome(CopyFailed{StoreError::io(path, code)});
  };
  // The source is opened before the destination is created, so a source that cannot be opened
  // leaves an existing destination untouched.
  auto in = platform::open_regular_for_reading(source);
  if (!in) {
    if (in.error() == std::errc::invalid_argument) {
      return CopyFailed{StoreError::io(source, in.error(), "not a regular file")};
    }
    return failed(source, in.error());
  }
  auto out = platform::create_or_truncate_file(destination, 0644);
  if (!out) return failed(destination, out.error());

  base::Sha256 sha;
  CopyDone done;
  std::vector<char> buffer(kCopyChunk);
  while (true) {
    auto n = platform::read_some(in->get(), buffer);
    if (!n) return failed(source, n.error());
    if (*n == 0) break;
    done.size += *n;
    // Tested on the bytes really read and before the chunk is written, so a source that grows
    // during the copy is caught too and the destination never exceeds `limit`. A source of exactly
    // `limit` bytes passes. With a limit of 100,000 and reads of 65,536 and 34,465 bytes, the sum
    // is 100,001: the first chunk is already written, the second is not.
    if (done.size > limit) return CopyTooLarge{};
    std::string_view chunk(buffer.data(), *n);
    // A read may return less than the buffer holds, so the head is filled over several rounds:
    // after a first read of 5,000 bytes, the next one adds at most 3,192.
    if (done.head.size() < kHeadBytes) done.head.append(chunk.substr(0, kHeadBytes - done.head.size()));
    sha.update(chunk);
    if (auto written = write_all_to_file(out->get(), chunk, destination); !written) return CopyFailed{written.error()};
  }
  if (auto synced = platform::sync_file(out->get()); !synced) return failed(destination, synced.error());
  // Closing can still report a failed write, so its result is checked before the copy counts as
  // done. The digest is returned only after both the flush and the close succeed.
  if (int err = out->close_checked(); err != 0) return failed(destination, {err, std::system_category()});
  done.digest = sha.finish_hex();
  return done;
}

namespace {

// The entry's type from what the listing read (the directory's own record of it, where the
// file system keeps one: no call per entry), links not followed.
fs::file_type folder_entry_type(const fs::directory_entry& entry) {
  std::error_code code;
  // The link test comes first because the folder and regular file tests follow links: a link to a
  // folder would otherwise be reported as a folder.
  if (entry.is_symlink(code)) return fs::file_type::symlink;
  if (code) return fs::file_type::none;
  if (entry.is_directory(code)) return fs::file_type::directory;
  if (code) return fs::file_type::none;
  if (entry.is_regular_file(code)) return fs::file_type::regular;
  return code ? fs::file_type::none : fs::file_type::unknown;
}

}  // namespace

std::optional<std::vector<FolderEntry>> list_folder_sorted(const fs::path& folder) {
  std::error_code code;
  fs::directory_iterator it(folder, code);
  if (code) return std::nullopt;
  struct Keyed {
    std::string key;
    FolderEntry entry;
  };
  std::vector<Keyed> keyed;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    std::string raw = it->path().filename().native();
    std::string name = base::is_valid_utf8(raw) ? raw : base::repair_utf8(raw);
    std::string key = base::to_lower(name);
    // `raw` and `name` are moved only here, after the key has been made from them. The raw name is
    // kept beside the text because only the raw bytes open the file again.
    keyed.push_back({std::move(key), {std::move(raw), std::move(name), folder_entry_type(*it)}});
  }
  // Names that differ only in case have equal keys and keep the order in which the directory gave
  // them. `b.txt`, `A.txt`, `C.txt` come out as `A.txt`, `b.txt`, `C.txt`.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return base::compare_bytes(a.key, b.key) == std::strong_ordering::less;
  });
  std::vector<FolderEntry> entries;
  entries.reserve(keyed.size());
  for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
  return entries;
}

// Adds to `files` without clearing it, which lets the recursion share one list. A folder that
// cannot be listed adds nothing and raises no error, so the list may be incomplete.
void list_folder_files(const fs::path& folder, std::string_view prefix, std::vector<FolderFile>& files) {
  auto entries = list_folder_sorted(folder);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    std::string relative = prefix.empty() ? entry.name : std::string(prefix) + "/" + entry.name;
    // The disk path uses the raw name while the relative path uses the repaired text. Where a name
    // is not UTF-8 the two differ, and only `absolute_path` can be used to open the file.
    const fs::path path = folder / entry.raw_name;
    auto info = platform::file_info_no_follow(path);
    if (!info || info->is_symlink()) continue;
    if (info->is_directory()) {
      list_folder_files(path, relative, files);
    } else if (info->is_regular()) {
      files.push_back({std::move(relative), path});
    }
  }
}

bool path_is_within(const fs::path& path, const fs::path& base) {
  // Comparing whole components keeps `/x/ab` from counting as inside `/x/a`, which a text prefix
  // test would accept. The test does not look at the disk or resolve `..`, so callers should pass
  // resolved paths. A base `/x/a/` ends in an empty component, which differs from `b` in `/x/a/b`;
  // the last line accepts that case.
  auto [base_end, path_it] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (base_end == base.end()) return true;
  // A trailing separator of the base shows up as an empty last component.
  return std::next(base_end) == base.end() && base_end->empty();
}

}  // namespace corvanel::store::attachments
