/*
 * Judges whether this build may use the graph folder, and dates its contents for change detection.
 * Both guards turn format.json's text into a version and compare it with the supported one; the
 * write guard then also creates a missing stamp, so it has to run before a write. The two-step
 * form lets a caller fetch the text once and have that same text judged.
 */
#include "store/graph/store.h"

#include "store/graph/lines.h"
#include "store/jsonio.h"
#include "store/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace corvanel::store::graph {
namespace {

// The 1 is spelled out apart from kSupportedGraphFormat, so raising that constant alone would
// still stamp new folders as version 1.
constexpr std::string_view kStampText = "{\n  \"version\": 1\n}\n";

}  // namespace

GraphStore::GraphStore(const std::filesystem::path& data_dir)
    : dir_(store::graph_dir(data_dir)), kept_model_(detail::new_kept_graph_model()) {}

namespace {

// The parser sees only text, so the file's path is joined to its error here.
std::expected<std::uint32_t, StoreError> format_stamp_version(const std::filesystem::path& dir,
                                                              const std::optional<std::string>& text) {
  if (!text) return kSupportedGraphFormat;
  auto stamp = parse_json_line<FormatStamp>(*text);
  if (!stamp) return std::unexpected(std::move(stamp.error()).in_file(dir / kFormatFile));
  return stamp->version;
}

// Takes the whole result so that a failed read passes through unchanged. With 1 supported, stamps
// 0 and 1 pass and 2 is refused.
std::expected<void, StoreError> readable_version(std::expected<std::uint32_t, StoreError> version) {
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > kSupportedGraphFormat)
    return std::unexpected(StoreError::newer_graph_format(*version, kSupportedGraphFormat));
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> read_graph_file_text(const std::filesystem::path& path) {
  auto bytes = store::detail::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  return std::move(*bytes);
}

std::expected<std::optional<std::string>, StoreError> read_graph_format_text(const std::filesystem::path& dir) {
  return read_graph_file_text(dir / kFormatFile);
}

std::expected<std::uint32_t, StoreError> read_graph_format_stamp(const std::filesystem::path& dir) {
  auto text = read_graph_format_text(dir);
  if (!text) return std::unexpected(std::move(text.error()));
  return format_stamp_version(dir, *text);
}

std::expected<void, StoreError> check_graph_readable(const std::filesystem::path& dir) {
  return readable_version(read_graph_format_stamp(dir));
}

std::expected<void, StoreError> check_graph_readable_text(const std::filesystem::path& dir,
                                                          const std::optional<std::string>& text) {
  return readable_version(format_stamp_version(dir, text));
}

std::expected<void, StoreError> check_graph_format(const std::filesystem::path& dir) {
  if (auto readable = check_graph_readable(dir); !readable) return readable;
  const std::filesystem::path path = dir / kFormatFile;
  struct stat info {};
  // The guard above accepts a missing stamp just like a version 1 stamp, so existence has to be
  // asked separately.
  if (::stat(path.c_str(), &info) == 0) return {};
  return write_file_atomic(path, kStampText);
}

std::uint64_t latest_modification_ms(const std::filesystem::path& dir, std::span<const std::string_view> names,
                                     std::uint64_t start) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t latest = start;
  for (std::string_view name : names) {
    struct stat info {};
    if (::stat((dir / name).c_str(), &info) != 0) continue;
    // Cast to unsigned, a negative time would become a huge number and win the maximum.
    if (info.st_mtim.tv_sec < 0) continue;
    const auto seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    const auto millis_of_second = static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
    // The test comes before the multiplication, so a huge time saturates instead of wrapping. For
    // example, 1700 s and 250,000,000 ns give 1,700,250.
    const std::uint64_t millis = seconds > (kMax - millis_of_second) / 1000 ? kMax : seconds * 1000 + millis_of_second;
    latest = std::max(latest, millis);
  }
  return latest;
}

std::uint64_t graph_revision(const GraphStore& store) {
  // format.json is not listed, so stamping a folder does not change its revision.
  constexpr std::string_view kDated[] = {kNodesFile,   kChainsFile,    kCheckpointsFile,   kCoverageFile,
                                         kSourcesFile, kPositionsFile, kRenderSettingsFile};
  return latest_modification_ms(store.dir(), kDated, 0);
}

}  // namespace corvanel::store::graph
