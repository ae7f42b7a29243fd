// `ls`: one attached folder's entries, folders marked with "/", in folded order.
#include "tools/fs/file_tools.h"

#include "base/unicode.h"
#include "store/attachments/store.h"

#include <fmt/core.h>

#include <algorithm>

namespace corvanel::tools::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kLsMaxBytes = 51200;

}  // namespace

ToolReply list_directory(const stdfs::path& path, std::string_view display, std::uint64_t limit) {
  std::error_code code;
  const stdfs::file_status status = stdfs::status(path, code);
  if (code || !stdfs::exists(status)) return error_reply(fmt::format("path not found: {}", display));
  if (!stdfs::is_directory(status)) return error_reply(fmt::format("not a directory: {}", display));
  stdfs::directory_iterator probe(path, code);
  if (code) return error_reply(fmt::format("cannot list {}: {}", display, code.message()));

  auto entries = store::attachments::list_folder_sorted(path);
  if (!entries) return error_reply(fmt::format("cannot list {}: {}", display, "the folder could not be read"));
  struct LsEntry {
    std::string key;
    std::string text;
  };
  std::vector<LsEntry> listed;
  listed.reserve(entries->size());
  for (store::attachments::FolderEntry& entry : *entries) {
    const stdfs::file_status own = stdfs::symlink_status(path / entry.raw_name, code);
    if (code) continue;
    // A link is listed as a link, never as the folder it may point at.
    if (stdfs::is_directory(own)) entry.name += '/';
    listed.push_back({base::to_lower(entry.name), std::move(entry.name)});
  }
  if (listed.empty()) return text_reply("directory is empty", Json{{"path", display}, {"entries", 0}});
  // Already in folded name order; the "/" of folders decides between a file and a folder of one
  // name (a.txt before a/), and the sort is stable.
  std::stable_sort(listed.begin(), listed.end(), [](const LsEntry& a, const LsEntry& b) {
    return base::compare_bytes(a.key, b.key) == std::strong_ordering::less;
  });

  std::string text;
  std::uint64_t shown = 0;
  std::string trailer;
  for (const LsEntry& entry : listed) {
    if (shown == limit) {
      trailer = fmt::format("\n[truncated: {}-entry limit reached; {} entries total]", limit, listed.size());
      break;
    }
    if (text.size() + (shown > 0 ? 1 : 0) + entry.text.size() > kLsMaxBytes) {
      trailer = fmt::format("\n[truncated: 50 KB output limit reached; {} entries total]", listed.size());
      break;
    }
    if (shown > 0) text.push_back('\n');
    text += entry.text;
    ++shown;
  }
  return text_reply(text + trailer, Json{{"path", display}, {"entries", listed.size()}, {"shown", shown}});
}

}  // namespace corvanel::tools::fs
