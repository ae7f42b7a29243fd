#pragma once
// Reading and appending the graph folder's files.
//
// The four JSON-lines files are append logs. The raw readers give the lines as stored; the
// folded readers give one GraphNode per node id and one GraphChain per chain signature (sorted
// distinct premises, conclusion, relation), in order of first appearance:
//   nodes   the first line's id, name, statement, createdAt and first chat stay; later lines add
//           their statement (when non-empty and new) and their aliases to `aliases`, their new
//           provenance points (by chat and message) to `provenance`, and give the discipline
//           when none is kept yet (a text that is not a discipline key is no discipline, but
//           marks the node `discipline_unknown` while no line gives a key);
//   chains  the first line wins; later lines of the signature give topic and attribution when
//           none is kept yet and add their new provenance points. A line without premises is
//           left out.
// Missing files read as empty. Lines that are blank are passed over; lines that do not read
// (a line torn by an interrupted append, a record of a newer build, a line that is not UTF-8)
// are passed over and counted in `skipped`, never fatal, and each line is judged on its own.
//
// The readers and appenders of the four logs and of sources.json run the folder's format guard
// first (store.h); positions.json is never guarded. Blocking file work: run it on the blocking
// pool.
#include "store/graph/lines.h"
#include "store/graph/store.h"
#include "store/store_error.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvanel::store::graph {

struct GraphNode {
  std::string id{};
  std::string name{};
  std::string statement{};
  std::vector<std::string> aliases{};
  std::vector<ProvenancePoint> provenance{};
  std::optional<std::string> created_at{};
  std::optional<std::string> first_chat{};  // chat of the first line's first provenance point
  std::optional<std::string> discipline{};  // a key of the discipline table
  // No key, but a line holds a discipline text the table does not know: such a node is not one
  // "without a discipline" where the two are told apart.
  bool discipline_unknown = false;
};

struct GraphChain {
  std::string id{};
  std::vector<std::string> premises{};  // in the first line's order
  std::string conclusion{};
  std::vector<ProvenancePoint> provenance{};
  std::optional<std::string> created_at{};
  std::optional<std::string> topic{};
  std::optional<std::string> attribution{};
  ChainRelation relation = ChainRelation::entails;
};

template <class T>
struct GraphLines {
  std::vector<T> records{};
  std::uint64_t skipped = 0;  // lines that did not read
};

// One imported notes file in sources.json. `extractions` holds the usage records of the runs
// over the source, carried whole. `unfinished` is set from the moment an import of the file is
// queued or starts until one completes (every part merged, its checkpoint row written): after a
// crash, a failed run or a stop it stays, so the entry says that the file is not wholly in the
// map and is to be imported again. Builds that do not know it keep it as an unknown key.
struct SourceEntry {
  std::string id{};
  std::string file_path{};
  std::optional<std::string> imported_at{};
  std::vector<Json> extractions{};
  std::optional<bool> unfinished{};
  base::JsonExtra extra{};

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::required);
    v("filePath", file_path, Presence::always, Reading::defaulted);
    v("importedAt", imported_at);
    v("extractions", extractions, Presence::omit_when_empty, Reading::defaulted);
    v("unfinished", unfinished);
    v.extra(extra);
  }
};

// sources.json: source id to entry (written in byte order of the ids).
using SourcesDoc = std::map<std::string, SourceEntry>;

[[nodiscard]] std::expected<GraphLines<NodeLine>, StoreError> read_node_lines_file(const GraphStore& store);
[[nodiscard]] std::expected<GraphLines<ChainLine>, StoreError> read_chain_lines_file(const GraphStore& store);
[[nodiscard]] std::expected<GraphLines<CoverageRow>, StoreError> read_coverage_rows(const GraphStore& store);
[[nodiscard]] std::expected<GraphLines<CheckpointRow>, StoreError> read_checkpoint_rows(const GraphStore& store);

[[nodiscard]] std::expected<GraphLines<GraphNode>, StoreError> read_node_lines(const GraphStore& store);
[[nodiscard]] std::expected<GraphLines<GraphChain>, StoreError> read_chain_lines(const GraphStore& store);

// The node fold of a nodes.jsonl text already read, as read_node_lines gives it (no guard).
GraphLines<GraphNode> fold_node_text(std::string_view text);

// Folds the lines of a text that came after the ones `nodes` was folded from into them, as the
// fold of all the lines would: answers whether a node of a new id came.
bool fold_more_node_text(std::vector<GraphNode>& nodes, std::string_view text);

// The folds themselves, for lines already read.
std::vector<GraphNode> fold_node_lines(std::vector<NodeLine> lines);
std::vector<GraphChain> fold_chain_lines(std::vector<ChainLine> lines);

// A missing file is an empty map; Io when unreadable; Corrupt when it is not an object of
// entries (an entry without "id", say).
[[nodiscard]] std::expected<SourcesDoc, StoreError> read_sources_doc(const GraphStore& store);

// Appends one line per record, under the graph-write lock. An empty list touches no file (the
// write guard still runs). A line torn by an earlier failed append is ended first, so the new
// records are never glued to it.
[[nodiscard]] std::expected<void, StoreError> write_node_lines(const GraphStore& store,
                                                               const std::vector<NodeLine>& lines);
[[nodiscard]] std::expected<void, StoreError> write_chain_lines(const GraphStore& store,
                                                                const std::vector<ChainLine>& lines);
[[nodiscard]] std::expected<void, StoreError> write_coverage_rows(const GraphStore& store,
                                                                  const std::vector<CoverageRow>& rows);
// Checkpoint rows are flushed to the disk before the call returns: the record written next
// (the import's entry in sources.json) declares the import done on their strength.
[[nodiscard]] std::expected<void, StoreError> write_checkpoint_rows(const GraphStore& store,
                                                                    const std::vector<CheckpointRow>& rows);

// Drops from positions.json every position whose key is neither a kept node id nor a kept
// chain id, and writes the document back. A missing, unreadable or damaged positions.json is
// left as it is and is no error. No format guard.
[[nodiscard]] std::expected<void, StoreError> prune_positions(const std::filesystem::path& dir,
                                                              const std::unordered_set<std::string>& kept_node_ids,
                                                              const std::unordered_set<std::string>& kept_chain_ids);

// positions.json of the folder: absent when missing; Io or Corrupt otherwise.
[[nodiscard]] std::expected<std::optional<PositionsDoc>, StoreError> read_positions_json(
    const std::filesystem::path& path);
// Pretty, two-space indent, closing line feed, replaced atomically.
[[nodiscard]] std::expected<void, StoreError> write_positions_json(const std::filesystem::path& path,
                                                                   const PositionsDoc& doc);

}  // namespace corvanel::store::graph
