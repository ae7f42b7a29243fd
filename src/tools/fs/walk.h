#pragma once
// The walk of `find` and `grep` through one folder of a session's attachments: every file
// below it, depth first, a folder's own files before its sub-folders, each level in folded name
// order (lower-cased names compared by bytes, stable). Links are never followed nor offered, and
// the noise folders .git, .Trash, Library and node_modules are not entered (exact names).
//
//   auto outcome = walk_attachment_dir(root, cancel, deadline,
//       [&](const std::filesystem::path& full, std::string_view relative) { ...; return true; });
//
// It never fails: folders and entries that cannot be read are passed over. The abort signal and
// the deadline are looked at before each folder and each entry (abort first); an explicit stack,
// so depth costs no thread stack.
#include "base/async/cancel.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corvanel::tools::fs {

enum class WalkOutcome : std::uint8_t { Completed, TimedOut, Aborted, Stopped };

// Gets a file's full path and its path relative to the root ("/" between names); false stops
// the walk.
using WalkVisitor = std::function<bool(const std::filesystem::path&, std::string_view)>;

WalkOutcome walk_attachment_dir(const std::filesystem::path& root, const base::CancelSignal& abort,
                                std::chrono::steady_clock::time_point deadline, const WalkVisitor& visitor);

}  // namespace corvanel::tools::fs
