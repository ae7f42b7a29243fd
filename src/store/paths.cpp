#include "store/paths.h"

#include "platform/file_info.h"
#include "platform/files.h"

#include <vector>

namespace corvanel::store {

namespace fs = std::filesystem;

fs::path settings_json_path(const fs::path& data_dir) { return data_dir / "settings.json"; }
fs::path review_json_path(const fs::path& data_dir) { return data_dir / "review.json"; }
fs::path chats_dir(const fs::path& data_dir) { return data_dir / "chats"; }
fs::path jobs_dir(const fs::path& data_dir) { return data_dir / "jobs"; }
fs::path cram_dir(const fs::path& data_dir) { return data_dir / "cram"; }
fs::path graph_dir(const fs::path& data_dir) { return data_dir / "graph"; }
fs::path attachments_dir(const fs::path& data_dir) { return data_dir / "attachments"; }
fs::path openstax_books_path(const fs::path& data_dir) { return data_dir / "openstax-books.json"; }
fs::path auth_json_path(const fs::path& data_dir) { return data_dir / "auth.json"; }
fs::path chatgpt_credentials_path(const fs::path& data_dir) { return data_dir / "chatgpt-credentials.json"; }
fs::path logs_dir(const fs::path& data_dir) { return data_dir / "logs"; }
fs::path claude_config_dir(const fs::path& data_dir) { return data_dir / "claude-config"; }
fs::path cli_path(const fs::path& data_dir, std::string_view file_name) { return data_dir / "cli" / file_name; }

std::expected<void, std::error_code> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

namespace {

fs::path folder_above(const fs::path& dir) {
  fs::path up = dir.parent_path();
  return up.empty() ? fs::path(".") : up;
}

}  // namespace

std::expected<void, std::error_code> ensure_dir_durable(const fs::path& dir) {
  // The missing folders, deepest first; the walk up stops at the first one that exists.
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty();) {
    std::error_code ec;
    if (fs::exists(at, ec) || ec) break;
    missing.push_back(at);
    fs::path up = at.parent_path();
    if (up == at) break;
    at = std::move(up);
  }
  if (missing.empty()) return {};
  if (auto made = ensure_dir(dir); !made) return made;
  // Shallowest first: each folder's entry is on the disk before the entries made in it.
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (auto flushed = platform::sync_folder(folder_above(*made)); !flushed) {
      // Taken back (deepest first; one that something was written into meanwhile stays), so
      // that the next try finds them missing and flushes them, instead of writing into a
      // folder that a power loss may take with what it holds.
      for (const fs::path& folder : missing) {
        std::error_code ignored;
        fs::remove(folder, ignored);
      }
      return flushed;
    }
  }
  return {};
}

std::expected<platform::UniqueFd, std::error_code> open_file_creating_parent(const fs::path& path) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = ensure_dir(parent); !made) return std::unexpected(made.error());
  }
  return platform::open_or_create_file(path, 0600);
}

std::expected<void, std::error_code> create_data_folder(const fs::path& given) {
  // "data/" names the folder "data": without this its parent would be "data" itself.
  auto text = given.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path dir(text);
  if (auto parent = dir.parent_path(); !parent.empty()) {
    if (auto made = ensure_dir_durable(parent); !made) return std::unexpected(made.error());
  }
  auto made = platform::make_folder(dir, 0700);
  if (made) return platform::sync_folder(folder_above(dir));
  if (made.error() != std::errc::file_exists) return made;
  auto info = platform::file_info(dir);
  if (!info) return std::unexpected(info.error());
  if (!info->is_directory()) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

}  // namespace corvanel::store
