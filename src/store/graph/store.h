#pragma once
// The knowledge map's folder, "graph" in the data folder, and its format stamp.
//
// Files: format.json (FormatStamp), nodes.jsonl, chains.jsonl, coverage.jsonl, sessions.jsonl
// (append logs, store/graph/lines.h), sources.json (imported notes files), positions.json and
// render-settings.json (the map view's, never guarded).
//
// Every read of a graph file first runs the read guard (a missing format.json counts as
// version 1; version 2 or more, written by a newer build, is refused); every write runs the
// write guard, which also stamps a folder that has no format.json yet. The one thing kept
// between reads is the folded map model (read_kept_graph_model, store/graph/model.h), which
// checks the files it came from on every read.
//
// One lock serialises the writers of one store object: appends, the merge, node removal, chat
// forgetting and the import bookkeeping all take it, so a whole-file rewrite never races an
// append. Readers take no lock: an append they overlap shows them at most a partial last line,
// which they skip, and a rewrite replaces the file in one step. The lock is a plain mutex held
// only by blocking file work (never across a coroutine suspension): call these on the blocking
// pool.
#include "store/store_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanel::store::graph {

inline constexpr std::uint32_t kSupportedGraphFormat = 1;

inline constexpr std::string_view kFormatFile = "format.json";
inline constexpr std::string_view kNodesFile = "nodes.jsonl";
inline constexpr std::string_view kChainsFile = "chains.jsonl";
inline constexpr std::string_view kCoverageFile = "coverage.jsonl";
inline constexpr std::string_view kCheckpointsFile = "sessions.jsonl";
inline constexpr std::string_view kSourcesFile = "sources.json";
inline constexpr std::string_view kPositionsFile = "positions.json";
inline constexpr std::string_view kRenderSettingsFile = "render-settings.json";

namespace detail {
struct KeptGraphModel;  // store/graph/model.cpp
std::shared_ptr<KeptGraphModel> new_kept_graph_model();
}  // namespace detail

class GraphStore {
 public:
  // Opening reads nothing and creates nothing.
  explicit GraphStore(const std::filesystem::path& data_dir);
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

  // The graph-write lock (see above). Not reentrant: the operations of this folder that take
  // it never call each other's locking entry points.
  std::mutex& write_mutex() const { return write_mutex_; }

  // The model kept between reads of this folder (read_kept_graph_model).
  detail::KeptGraphModel& kept_model() const { return *kept_model_; }

 private:
  std::filesystem::path dir_;
  mutable std::mutex write_mutex_;
  std::shared_ptr<detail::KeptGraphModel> kept_model_;
};

// The version in format.json: 1 when the file does not exist; Io when it cannot be read,
// Corrupt when it is not a FormatStamp.
[[nodiscard]] std::expected<std::uint32_t, StoreError> read_graph_format_stamp(const std::filesystem::path& dir);

// The read guard: the stamp, refused with NewerGraphFormat from version 2 on. Writes nothing.
[[nodiscard]] std::expected<void, StoreError> check_graph_readable(const std::filesystem::path& dir);

// A file's text; none when it is missing, Io when it cannot be read. No guard.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_graph_file_text(
    const std::filesystem::path& path);

// The read guard in two steps, for a reader that keeps what it read: format.json's text (none
// when the file is missing; Io when it cannot be read), and the guard judged on that text.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_graph_format_text(
    const std::filesystem::path& dir);
[[nodiscard]] std::expected<void, StoreError> check_graph_readable_text(const std::filesystem::path& dir,
                                                                        const std::optional<std::string>& text);

// The write guard: as the read guard, then, when format.json does not exist, writes it
// ({"version": 1} pretty, with a closing line feed), creating the folder. An existing stamp of
// 0 or 1 is never rewritten.
[[nodiscard]] std::expected<void, StoreError> check_graph_format(const std::filesystem::path& dir);

// The greatest of `start` and the modification times, in milliseconds since 1970 (saturating
// at the largest value), of the named files in `dir`, links followed. A file that cannot be
// looked at, or dated before 1970, is passed over.
std::uint64_t latest_modification_ms(const std::filesystem::path& dir, std::span<const std::string_view> names,
                                     std::uint64_t start);

// The change stamp of the folder: the latest modification time, in milliseconds since 1970,
// of nodes.jsonl, chains.jsonl, sessions.jsonl, coverage.jsonl, sources.json, positions.json
// and render-settings.json; 0 when none exists. Compare it for inequality only.
std::uint64_t graph_revision(const GraphStore& store);

}  // namespace corvanel::store::graph
