/*
 * Copies one local path into the batch's staging folder and hands the batch a single staged
 * attachment for it. import_local_path sorts the path into file or folder; a folder is walked
 * recursively, with one FolderWalk collecting the copied members, the skips and the byte total.
 * Limits are asked of the AttachBatch before a copy and again with the copied size, and only then
 * does accept count the file. An error is returned only when the path as a whole cannot be taken;
 * a limit, or trouble with one folder member, becomes a skip.
 */
#include "store/attachments/import.h"

#include "base/unicode.h"
#include "platform/file_info.h"
#include "store/attachments/names.h"
#include "store/attachments/store.h"
#include "store/paths.h"

#include <system_error>

namespace corvanel::store::attachments {

namespace fs = std::filesystem;

namespace {

// The state of one folder import, shared by every level of its walk.
struct FolderWalk {
  fs::path root;  // canonical: links are followed only to files under it
  std::vector<FolderMember> members;
  std::vector<Skipped> skipped;
  std::uint64_t bytes = 0;
};

std::string os_text(std::error_code code) { return code.message(); }

// This path's failure, worded for the route, which reports it beside the path.
std::unexpected<StoreError> refused(std::string text) { return std::unexpected(StoreError::message(std::move(text))); }

// The path's last named component; empty for the root ("/") and for a path ending in "..".
std::string last_component(const fs::path& path) {
  std::string name;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    // A trailing slash yields an empty last part, so "/home/lab/" still gives "lab"; a later ".."
    // clears the name, so "/home/lab/.." gives an empty one.
    if (text.empty() || text == "." || part == path.root_directory()) continue;
    name = text == ".." ? std::string() : text;
  }
  return base::repair_utf8(name);
}

// Copies one file of a folder; every problem becomes a skipped entry.
void copy_member(AttachBatch& batch, const fs::path& source, const fs::path& destination, std::uint64_t size,
                 std::string member, FolderWalk& walk) {
  // Moves `member` away, so every use must be the last thing the function does. It also calls
  // note_skip, which the walk does not do for clutter or unreadable entries.
  auto skip = [&](SkipReason reason) {
    batch.note_skip(reason);
    batch.add_folder_skipped(walk.skipped, {std::move(member), reason});
  };
  if (auto reason = batch.limit_reason(size)) return skip(*reason);
  CopyOutcome outcome = copy_capped(source, destination, batch.limits().max_file_bytes);
  if (std::holds_alternative<CopyTooLarge>(outcome) || std::holds_alternative<CopyFailed>(outcome)) {
    remove_quietly(destination);
    return skip(std::holds_alternative<CopyTooLarge>(outcome) ? SkipReason::too_large : SkipReason::unreadable);
  }
  CopyDone& done = std::get<CopyDone>(outcome);
  // The first check used the size from the lookup; the file may have grown since, so the bytes
  // really copied are checked before they are counted.
  if (auto reason = batch.limit_reason(done.size)) {
    remove_quietly(destination);
    return skip(*reason);
  }
  batch.accept(done.size);
  walk.bytes += done.size;
  walk.members.push_back({std::move(member), done.size, std::move(done.digest)});
}

// Copies one directory level and descends into its subdirectories, depth first in folded
// name order. Never fails.
void walk_local_folder(AttachBatch& batch, const fs::path& source, const fs::path& destination,
                       const std::string& prefix, FolderWalk& walk) {
  auto entries = list_folder_sorted(source);
  if (!entries) return batch.add_folder_skipped(walk.skipped, {prefix, SkipReason::unreadable});
  for (const FolderEntry& entry : *entries) {
    // The flag sits in the batch, so setting it in a nested call ends every level above too, and a
    // later folder of the batch stops at its first entry.
    if (batch.walk_stopped) return;
    batch.entries_seen += 1;
    std::string member = prefix + "/" + entry.name;
    if (!base::is_valid_utf8(entry.raw_name)) {
      batch.add_folder_skipped(walk.skipped, {std::move(member), SkipReason::unreadable});
      continue;
    }
    // Clutter and badly named entries count as well. Entry 20,000 is still handled; a well-named
    // entry 20,001 stops the walk, recorded once under the directory rather than the entry.
    if (batch.entries_seen > kMaxWalkEntries) {
      batch.note_skip(SkipReason::cap);
      batch.walk_stopped = true;
      batch.add_folder_skipped(walk.skipped, {prefix, SkipReason::cap});
      return;
    }
    // With the cap reached and the skipped list full, going on would add nothing to the result.
    // The parent level meets the same test at its next entry.
    if (batch.cap_reached() && walk.skipped.size() >= kMaxFolderSkipped) return;

    // The raw name addresses the disk; entry.name serves only for the member path and the clutter
    // check.
    const fs::path path = source / entry.raw_name;
    const fs::path target = destination / entry.raw_name;
    auto info = platform::file_info_no_follow(path);
    if (!info) {
      batch.add_folder_skipped(walk.skipped, {std::move(member), SkipReason::unreadable});
      continue;
    }
    // Tested before the type, so a directory such as "node_modules" is never entered and a hidden
    // link is never resolved.
    if (auto clutter = clutter_reason(entry.name)) {
      batch.add_folder_skipped(walk.skipped, {std::move(member), *clutter});
      continue;
    }

    if (info->is_symlink()) {
      // Followed only to a regular file inside the folder; the copy reads the resolved file,
      // so a link swapped after this check cannot lead the copy elsewhere.
      std::error_code code;
      fs::path resolved = fs::canonical(path, code);
      std::optional<platform::FileInfo> resolved_info;
      if (!code && path_is_within(resolved, walk.root)) {
        // A link to a directory fails this test and is skipped, which also keeps links from
        // leading the walk round in circles.
        if (auto i = platform::file_info(resolved); i && i->is_regular()) resolved_info = *i;
      }
      if (!resolved_info) {
        batch.add_folder_skipped(walk.skipped, {std::move(member), SkipReason::unreadable});
        continue;
      }
      copy_member(batch, resolved, target, resolved_info->size, std::move(member), walk);
    } else if (info->is_directory()) {
      if (ensure_dir(target)) {
        walk_local_folder(batch, path, target, member, walk);
      } else {
        batch.add_folder_skipped(walk.skipped, {std::move(member), SkipReason::unreadable});
      }
    } else if (info->is_regular()) {
      copy_member(batch, path, target, info->size, std::move(member), walk);
    } else {
      // FIFOs, sockets and devices: reading them could block for ever or never end.
      batch.add_folder_skipped(walk.skipped, {std::move(member), SkipReason::unreadable});
    }
  }
}

[[nodiscard]] std::expected<void, StoreError> import_file(AttachBatch& batch, const fs::path& path, std::string name,
                                                          std::uint64_t size) {
  name = clean_file_name(name);
  auto skip = [&](SkipReason reason) {
    batch.note_skip(reason);
    batch.add_skipped({name, reason});
  };
  if (auto reason = batch.limit_reason(size)) {
    skip(*reason);
    return {};
  }
  // The file gets a folder named by its own id, so two files called "notes.txt" do not meet in
  // staging.
  std::string id = mint_attachment_id();
  const fs::path dir = batch.staging_dir() / id;
  if (auto made = ensure_dir(dir); !made) return refused(os_text(made.error()));
  CopyOutcome outcome = copy_capped(path, dir / name, batch.limits().max_file_bytes);
  // Unlike in copy_member, a failed read is an error here, because this file is all that the path
  // stands for.
  if (auto* failed = std::get_if<CopyFailed>(&outcome)) return refused("cannot read it: " + failed->error.cause_text());
  if (std::holds_alternative<CopyTooLarge>(outcome)) {
    remove_quietly(dir);
    skip(SkipReason::too_large);
    return {};
  }
  CopyDone& done = std::get<CopyDone>(outcome);
  if (auto reason = batch.limit_reason(done.size)) {
    remove_quietly(dir);
    skip(*reason);
    return {};
  }
  batch.accept(done.size);
  StagedAttachment staged;
  staged.kind = AttachmentKind::file;
  staged.id = std::move(id);
  // Type and reading mode are worked out from `name` before it is moved into the record; an
  // unknown extension leaves `mime` unset.
  if (auto type = media_type_for_name(name)) staged.mime = std::string(*type);
  staged.read_as = read_as_for(name, done.head);
  staged.name = std::move(name);
  staged.content_hash = "sha256:" + done.digest;
  staged.size = done.size;
  batch.add_staged(std::move(staged));
  return {};
}

[[nodiscard]] std::expected<void, StoreError> import_folder(AttachBatch& batch, const fs::path& path,
                                                            const std::string& name) {
  // The name is empty for "/" or a path ending in ".."; clean_file_name would turn that into
  // "file", which would mislead for a folder.
  std::string folder_name = name.empty() ? "folder" : clean_file_name(name);
  std::error_code code;
  // The walk compares resolved link targets with this root, so it must be canonical too, or links
  // inside the folder could seem to lie outside.
  fs::path root = fs::canonical(path, code);
  if (code) return refused("cannot read it: " + os_text(code));
  std::string id = mint_attachment_id();
  const fs::path destination = batch.staging_dir() / id / folder_name;
  if (auto made = ensure_dir(destination); !made) return refused(os_text(made.error()));

  FolderWalk walk{root, {}, {}, 0};
  walk_local_folder(batch, root, destination, folder_name, walk);

  // The folder is staged even if every member was skipped; its skipped list then tells why.
  batch.add_staged(
      staged_folder(std::move(id), std::move(folder_name), walk.members, std::move(walk.skipped), walk.bytes));
  return {};
}

}  // namespace

std::expected<void, StoreError> import_local_path(AttachBatch& batch, std::string_view text) {
  const fs::path path(text);
  if (!path.is_absolute()) return refused("not an absolute path");
  // Here a link is followed, unlike in the walk: the caller named this path itself, so there is no
  // enclosing folder to stay within.
  auto info = platform::file_info(path);
  if (!info) return refused("cannot read it: " + os_text(info.error()));
  std::string name = last_component(path);
  if (info->is_directory()) return import_folder(batch, path, name);
  if (!info->is_regular()) return refused("not a regular file or folder");
  return import_file(batch, path, std::move(name), info->size);
}

}  // namespace corvanel::store::attachments
