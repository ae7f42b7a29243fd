#pragma once
// Small list-to-list builders that several handlers share: the rows of an attachment folder
// tree, of the discipline list, and the local paths of an attach-by-path request. Each keeps
// the order of its input and holds no state; only the tree rows look at the disk (file sizes).
#include "app/refusal.h"
#include "base/json.h"
#include "store/subject.h"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace corvanel::app {

// One file of an attachment folder: its path inside the attachment (as the route hands it
// over) and where it lies on disk.
struct AttachmentTreeFile {
  std::string path;
  std::filesystem::path disk_path;
};

// {"path", "size", "mime"} per file. "size" is what the file system reports now, 0 when it
// cannot say (a file removed since the listing); "mime" comes from the attachment store's
// extension table for the path inside the attachment, null when the table has none.
Json attachment_tree_entry_json(std::span<const AttachmentTreeFile> files);

// {"id", "label", "family"} per discipline row, the family named from its group code:
// 0 "stem", 1 "humanities", 2 "social", anything else "other".
Json discipline_entry_json(std::span<const store::Discipline> disciplines);

// The "paths" elements of an attach-by-path request, each a text that is not blank, taken
// unchanged (not trimmed). The first other element refuses the whole list with invalid_input
// "bad_path". Emptiness and absoluteness are the route's own checks.
[[nodiscard]] std::expected<std::vector<std::string>, Refusal> collect_local_paths(std::span<const Json> elements);

// The refusal of a "paths" list that is empty or holds anything but absolute local paths.
Refusal bad_local_paths_refusal();

}  // namespace corvanel::app
