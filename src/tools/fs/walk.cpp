/*
 * Visits the files below a root, keeping the folders still to be listed on a stack in a vector.
 * Each folder taken off is listed, its files go to the visitor at once, and its sub-folders are
 * gathered and pushed when the listing is done. The outcome tells a finished walk from one cut
 * short.
 */
#include "tools/fs/walk.h"

#include "store/attachments/store.h"

#include <array>
#include <string>
#include <vector>

namespace corvanel::tools::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kWalkNoiseFolders{".git", ".Trash", "Library", "node_modules"};

// A folder waiting to be listed: `full` is for disk access, `relative` is what the visitor is
// told, empty for the root.
struct PendingDir {
  stdfs::path full;
  std::string relative;
};

bool walk_is_noise(std::string_view name) {
  for (std::string_view noise : kWalkNoiseFolders)
    if (name == noise) return true;
  return false;
}

}  // namespace

WalkOutcome walk_attachment_dir(const stdfs::path& root, const base::CancelSignal& abort,
                                std::chrono::steady_clock::time_point deadline, const WalkVisitor& visitor) {
  auto interrupted = [&]() -> std::optional<WalkOutcome> {
    if (abort.is_cancelled()) return WalkOutcome::Aborted;
    if (std::chrono::steady_clock::now() >= deadline) return WalkOutcome::TimedOut;
    return std::nullopt;
  };
  std::vector<PendingDir> stack{{root, {}}};
  while (!stack.empty()) {
    PendingDir dir = std::move(stack.back());
    stack.pop_back();
    if (auto stop = interrupted()) return *stop;
    auto entries = store::attachments::list_folder_sorted(dir.full);
    if (!entries) continue;
    std::vector<PendingDir> folders;
    for (const store::attachments::FolderEntry& entry : *entries) {
      if (auto stop = interrupted()) return *stop;
      stdfs::path full = dir.full / entry.raw_name;
      stdfs::file_type type = entry.type;
      // The listing did not give a type, so it is asked for here, without following a link, which
      // would hide it from the next test.
      if (type == stdfs::file_type::none) {
        std::error_code code;
        type = stdfs::symlink_status(full, code).type();
        if (code) continue;
      }
      if (type == stdfs::file_type::symlink) continue;
      std::string relative = dir.relative.empty() ? entry.name : dir.relative + "/" + entry.name;
      if (type == stdfs::file_type::directory) {
        if (!walk_is_noise(entry.raw_name)) folders.push_back({std::move(full), std::move(relative)});
        continue;
      }
      if (!visitor(full, relative)) return WalkOutcome::Stopped;
    }
    // Pushed in reverse because the stack gives back the last one first: for a and b, b is pushed
    // before a, so a is walked first.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(std::move(*it));
  }
  return WalkOutcome::Completed;
}

}  // namespace corvanel::tools::fs
