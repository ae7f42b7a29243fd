#pragma once
// The graph's JSON-lines files line by line, for the folded readers and for the operations that
// rewrite whole files. A line that does not read is kept as its bytes, so that a rewrite can
// carry it through unchanged: it may be a record of a newer build.
#include "store/graph/store.h"
#include "store/jsonio.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::graph::detail {

template <class T>
struct LogLine {
  std::optional<T> record;
  // The line's bytes when `record` is absent; beside a record, its stored bytes when they were
  // kept (read_log with `keep_text`), written back as they are until the record changes
  // (the changer clears them).
  std::string unread;
};

// Whether a line holds nothing but white space (Unicode White_Space).
bool is_blank_line(std::string_view line);

// Calls reserve(at most this many lines), then on_line(std::expected<T, base::JsonError>, line
// bytes) for each non-blank line of a log's text, in order.
template <class T, class Reserve, class OnLine>
void scan_log_text(std::string_view text, Reserve&& reserve, OnLine&& on_line) {
  const std::vector<std::string_view> lines = store::detail::content_lines(text);
  reserve(lines.size());
  for (std::string_view line : lines) {
    if (is_blank_line(line)) continue;
    // Each line is parsed (and checked for UTF-8) on its own: one bad line hides nothing else.
    on_line(base::read_json<T>(line), line);
  }
}

// Reads the file and scans its text (scan_log_text); a missing file has no lines. No guard.
template <class T, class Reserve, class OnLine>
[[nodiscard]] std::expected<void, StoreError> scan_log(const std::filesystem::path& path, Reserve&& reserve,
                                                       OnLine&& on_line) {
  auto bytes = store::detail::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  scan_log_text<T>(*bytes, reserve, on_line);
  return {};
}

// The non-blank lines of the file in order, unread ones as their bytes; with `keep_text`, read
// ones keep their bytes too.
template <class T>
[[nodiscard]] std::expected<std::vector<LogLine<T>>, StoreError> read_log(const std::filesystem::path& path,
                                                                         bool keep_text = false) {
  std::vector<LogLine<T>> lines;
  auto reserve = [&lines](std::size_t count) { lines.reserve(count); };
  auto on_line = [&lines, keep_text](std::expected<T, base::JsonError> record, std::string_view line) {
    if (record) {
      lines.push_back({std::move(*record), keep_text ? std::string(line) : std::string()});
    } else {
      lines.push_back({std::nullopt, std::string(line)});
    }
  };
  auto scanned = scan_log<T>(path, reserve, on_line);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return lines;
}

// Replaces the file with the lines: records in their stored form (their kept bytes when they
// have them), unread lines byte for byte, each followed by a line feed.
template <class T>
[[nodiscard]] std::expected<void, StoreError> rewrite_log(const std::filesystem::path& path,
                                                          const std::vector<LogLine<T>>& lines) {
  std::string text;
  std::size_t kept_bytes = 0;
  for (const LogLine<T>& line : lines) kept_bytes += line.unread.size() + 1;
  text.reserve(kept_bytes);
  for (const LogLine<T>& line : lines) {
    if (line.unread.empty() && line.record) {
      text += base::encode_json_compact(*line.record);
    } else {
      text += line.unread;
    }
    text.push_back('\n');
  }
  return store::detail::replace_file(path, text, FileMode::normal);
}

// Appends the records after the write guard. The caller holds the graph-write lock.
template <class T>
[[nodiscard]] std::expected<void, StoreError> append_log_locked(
    const GraphStore& store, std::string_view name, const std::vector<T>& records,
    AppendDurability durability = AppendDurability::unflushed) {
  if (auto guard = check_graph_format(store.dir()); !guard) return guard;
  return append_jsonl(store.file(name), records, durability);
}

// Appends to `kept` the points of `more` it does not hold yet (moved), in order: the folds' way
// of adding a later line's provenance.
void add_new_provenance(std::vector<ProvenancePoint>& kept, std::vector<ProvenancePoint>& more);

// The JSON text of a text value, as it appears inside a stored line.
std::string json_quoted(std::string_view text);

}  // namespace corvanel::store::graph::detail
