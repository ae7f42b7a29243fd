#pragma once
// Attaching local files and folders by absolute path (the desktop page's attach-by-path): each
// path is copied into the batch's staging folder, a file as one staged file, a folder by a
// walk that keeps clutter (junk names, hidden names) out, follows links only to regular files
// inside the folder, never reads FIFOs, sockets or devices, and stops at the action's limits
// (20,000 directory entries looked at per action, 1,000 skipped entries per folder).
//
// Errors for one path, as StoreError messages with these texts: "not an absolute path";
// "cannot read it: <cause>"; "not a regular file or folder"; the system's own text when the
// staging folder cannot be made.
// Skipped files are not errors: they land in the batch's or the folder's skipped list.
#include "store/attachments/batch.h"
#include "store/store_error.h"

#include <expected>
#include <string>
#include <string_view>

namespace corvanel::store::attachments {

inline constexpr std::uint64_t kMaxWalkEntries = 20'000;

[[nodiscard]] std::expected<void, StoreError> import_local_path(AttachBatch& batch, std::string_view path);

}  // namespace corvanel::store::attachments
