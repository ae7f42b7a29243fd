#pragma once
// The operations that change the graph folder other than by appending. Each takes the
// graph-write lock for its whole run and the write guard first; files are replaced whole and
// atomically, one after the other (no rollback across files).
//
// The rewrites judge each stored line on its own and write the survivors back in their stored
// form (repeated lines of one node and unknown keys included). A line that does not read is
// carried through byte for byte, since it may be a newer build's record; blank lines go.
// Forgetting a chat also drops every unread line that holds the chat's id as a JSON text.
#include "store/graph/files.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::graph {

// Drops every chain line that names the id as conclusion or premise, then every node line with
// the id, then the positions of ids that no surviving line carries. In that order, so that a
// removal stopped part way leaves the node, and a repeat finishes it.
[[nodiscard]] std::expected<void, StoreError> remove_graph_nodes(const GraphStore& store, std::string_view node_id);

// What forgetting a chat changed, counted under the graph-write lock: the chat's coverage rows
// dropped, and the propositions and chains (distinct ids among the lines that read) no line
// carries any more. Without `delete_nodes` the last two are 0.
struct ForgottenChat {
  std::uint64_t coverage_rows = 0;
  std::uint64_t nodes_removed = 0;
  std::uint64_t chains_removed = 0;
};

// Drops the chat's coverage and checkpoint rows. With `delete_nodes`, also removes the chat's
// provenance points from node and chain lines, drops the lines left without provenance, the
// chain lines whose conclusion or premises no surviving node line carries, and their positions.
[[nodiscard]] std::expected<ForgottenChat, StoreError> forget_chat_in_graph(const GraphStore& store,
                                                                            std::string_view chat_id, bool delete_nodes);

// Records an imported notes file in sources.json, replacing the entry of its id (whose
// extraction records carry over when the new entry has none). A damaged sources.json is first
// moved aside ("sources.json.corrupt-<time>") so that the entry is recorded and nothing is lost.
[[nodiscard]] std::expected<void, StoreError> record_import_source(const GraphStore& store, SourceEntry entry);

// A notes file queued for import: its source id and its path as the import names it.
struct QueuedSource {
  std::string id;
  std::string file_path;
};

// Records files queued for import before anything of them is read, so that a crash before
// their imports start leaves a trace: each gets an entry (an entry already there keeps its
// runs), its path set and marked unfinished. One write of sources.json for them all.
[[nodiscard]] std::expected<void, StoreError> record_queued_import_sources(const GraphStore& store,
                                                                           const std::vector<QueuedSource>& queued);

// Queued files that will not be imported after all (nothing of them to import): the entries
// that only their queueing made (unfinished, never imported) go again; others are left.
[[nodiscard]] std::expected<void, StoreError> forget_unstarted_import_sources(const GraphStore& store,
                                                                              const std::vector<std::string>& ids);

}  // namespace corvanel::store::graph
