#include "store/graph/removal.h"

#include "base/log.h"
#include "store/graph/log_file.h"
#include "store/graph/provenance.h"
#include "store/jsonio.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace corvanel::store::graph {
namespace {

using detail::LogLine;

template <class T>
[[nodiscard]] std::expected<std::vector<LogLine<T>>, StoreError> read_for_rewrite(const GraphStore& store,
                                                                                  std::string_view name,
                                                                                  bool keep_text = false) {
  return detail::read_log<T>(store.file(name), keep_text);
}

// Takes the chat's points out of a line read with its bytes kept; a line that changed loses
// them (it is written anew), one that did not is written back as it was stored.
template <class T>
void forget_line_provenance(LogLine<T>& line, std::string_view chat_id) {
  const std::size_t before = line.record->provenance.size();
  remove_chat_provenance(line.record->provenance, chat_id);
  if (line.record->provenance.size() != before) line.unread.clear();
}

// Rows of a chat (coverage or checkpoint rows) go; so do unread lines that name the chat. The
// number of rows that read and were dropped.
template <class Row>
[[nodiscard]] std::expected<std::uint64_t, StoreError> drop_chat_rows(const GraphStore& store, std::string_view name,
                                                                      std::string_view chat_id,
                                                                      const std::string& quoted_chat_id) {
  auto rows = read_for_rewrite<Row>(store, name);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::uint64_t dropped = 0;
  const std::size_t erased = std::erase_if(*rows, [&](const LogLine<Row>& row) {
    if (!row.record) return row.unread.find(quoted_chat_id) != std::string::npos;
    const bool of_chat = row.record->chat_id == chat_id;
    dropped += of_chat ? 1 : 0;
    return of_chat;
  });
  // A file without a line of the chat stays as it is: a chat that left no trace in the map is
  // deleted without a write there (one that could fail after the chat is already gone).
  if (erased == 0) return dropped;
  if (auto written = detail::rewrite_log(store.file(name), *rows); !written) return std::unexpected(written.error());
  return dropped;
}

bool names_node_outside(const ChainLine& chain, const std::unordered_set<std::string>& kept_node_ids) {
  return !kept_node_ids.contains(chain.conclusion) ||
         std::ranges::any_of(chain.premises, [&](const std::string& id) { return !kept_node_ids.contains(id); });
}

}  // namespace

std::expected<void, StoreError> remove_graph_nodes(const GraphStore& store, std::string_view node_id) {
  std::lock_guard lock(store.write_mutex());
  if (auto guard = check_graph_format(store.dir()); !guard) return guard;

  auto nodes = read_for_rewrite<NodeLine>(store, kNodesFile);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::erase_if(*nodes, [&](const LogLine<NodeLine>& line) { return line.record && line.record->id == node_id; });

  auto chains = read_for_rewrite<ChainLine>(store, kChainsFile);
  if (!chains) return std::unexpected(std::move(chains.error()));
  std::erase_if(*chains, [&](const LogLine<ChainLine>& line) {
    return line.record && (line.record->conclusion == node_id || std::ranges::find(line.record->premises, node_id) !=
                                                                     line.record->premises.end());
  });

  std::unordered_set<std::string> kept_node_ids, kept_chain_ids;
  for (const auto& line : *nodes)
    if (line.record) kept_node_ids.insert(line.record->id);
  for (const auto& line : *chains)
    if (line.record) kept_chain_ids.insert(line.record->id);

  // Chains first: a stop between the two leaves the node without its chains, which a repeated
  // removal (it still finds the node) finishes; never chains that name a node gone.
  if (auto written = detail::rewrite_log(store.file(kChainsFile), *chains); !written) return written;
  if (auto written = detail::rewrite_log(store.file(kNodesFile), *nodes); !written) return written;
  return prune_positions(store.dir(), kept_node_ids, kept_chain_ids);
}

std::expected<ForgottenChat, StoreError> forget_chat_in_graph(const GraphStore& store, std::string_view chat_id,
                                                              bool delete_nodes) {
  std::lock_guard lock(store.write_mutex());
  // A map that was never written holds nothing of the chat: nothing is written for it either
  // (the deletion it is part of is in effect already; a write here could only fail it).
  if (auto readable = check_graph_readable(store.dir()); !readable) return std::unexpected(readable.error());
  std::error_code looked;
  if (!std::filesystem::exists(store.dir(), looked) && !looked) return ForgottenChat{};
  if (auto guard = check_graph_format(store.dir()); !guard) return std::unexpected(guard.error());
  const std::string quoted = detail::json_quoted(chat_id);

  ForgottenChat forgotten;
  auto coverage = drop_chat_rows<CoverageRow>(store, kCoverageFile, chat_id, quoted);
  if (!coverage) return std::unexpected(std::move(coverage.error()));
  forgotten.coverage_rows = *coverage;
  if (auto done = drop_chat_rows<CheckpointRow>(store, kCheckpointsFile, chat_id, quoted); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (!delete_nodes) return forgotten;

  auto holds_chat = [&quoted](const std::string& unread) { return unread.find(quoted) != std::string::npos; };

  // Most lines do not name the chat: they are written back as stored, not encoded anew.
  auto nodes = read_for_rewrite<NodeLine>(store, kNodesFile, true);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::unordered_set<std::string> dropped_node_ids;
  std::unordered_set<std::string> kept_node_ids;
  std::erase_if(*nodes, [&](LogLine<NodeLine>& line) {
    if (!line.record) return holds_chat(line.unread);
    forget_line_provenance(line, chat_id);
    if (line.record->provenance.empty()) {
      dropped_node_ids.insert(line.record->id);
      return true;
    }
    kept_node_ids.insert(line.record->id);
    return false;
  });

  auto chains = read_for_rewrite<ChainLine>(store, kChainsFile, true);
  if (!chains) return std::unexpected(std::move(chains.error()));
  std::unordered_set<std::string> dropped_chain_ids;
  std::unordered_set<std::string> kept_chain_ids;
  std::erase_if(*chains, [&](LogLine<ChainLine>& line) {
    if (!line.record) return holds_chat(line.unread);
    forget_line_provenance(line, chat_id);
    if (line.record->provenance.empty() || names_node_outside(*line.record, kept_node_ids)) {
      dropped_chain_ids.insert(line.record->id);
      return true;
    }
    kept_chain_ids.insert(line.record->id);
    return false;
  });

  if (auto written = detail::rewrite_log(store.file(kNodesFile), *nodes); !written) return std::unexpected(written.error());
  if (auto written = detail::rewrite_log(store.file(kChainsFile), *chains); !written) {
    return std::unexpected(written.error());
  }
  if (auto pruned = prune_positions(store.dir(), kept_node_ids, kept_chain_ids); !pruned) {
    return std::unexpected(pruned.error());
  }
  // An id is gone when none of its lines survived (a node may have several).
  forgotten.nodes_removed = std::ranges::count_if(dropped_node_ids, [&](const auto& id) { return !kept_node_ids.contains(id); });
  forgotten.chains_removed =
      std::ranges::count_if(dropped_chain_ids, [&](const auto& id) { return !kept_chain_ids.contains(id); });
  return forgotten;
}

namespace {

// Reads sources.json under the graph-write lock, lets `change` edit the map and writes it when
// `change` says it changed something. A damaged sources.json is first moved aside, so that
// the change is recorded and nothing is lost.
template <class Change>
std::expected<void, StoreError> change_sources(const GraphStore& store, Change&& change) {
  std::lock_guard lock(store.write_mutex());
  if (auto guard = check_graph_format(store.dir()); !guard) return guard;
  const std::filesystem::path path = store.file(kSourcesFile);

  auto doc = read_json_strict<SourcesDoc>(path);
  SourcesDoc sources;
  if (doc) {
    if (*doc) sources = std::move(**doc);
  } else if (doc.error().is<StoreError::Corrupt>()) {
    // The damaged file holds the other sources' records: keep its bytes beside it, start afresh.
    auto moved = set_aside_damaged_file(path);
    if (!moved) return std::unexpected(StoreError::io(path, moved.error()));
    log::warn("corvanel_store::graph", "damaged sources.json moved aside path={} error={} moved_to={}", path_text(path),
              doc.error().text(), path_text(*moved));
  } else {
    return std::unexpected(std::move(doc.error()));
  }
  if (!change(sources)) return {};
  return write_json_pretty(path, sources);
}

}  // namespace

std::expected<void, StoreError> record_import_source(const GraphStore& store, SourceEntry entry) {
  return change_sources(store, [&entry](SourcesDoc& sources) {
    if (auto old = sources.find(entry.id); old != sources.end()) {
      if (entry.extractions.empty()) entry.extractions = std::move(old->second.extractions);
      sources.erase(old);
    }
    std::string id = entry.id;
    sources.emplace(std::move(id), std::move(entry));
    return true;
  });
}

std::expected<void, StoreError> record_queued_import_sources(const GraphStore& store,
                                                             const std::vector<QueuedSource>& queued) {
  if (queued.empty()) return {};
  return change_sources(store, [&queued](SourcesDoc& sources) {
    for (const QueuedSource& source : queued) {
      SourceEntry& entry = sources[source.id];
      entry.id = source.id;
      entry.file_path = source.file_path;
      entry.unfinished = true;
    }
    return true;
  });
}

std::expected<void, StoreError> forget_unstarted_import_sources(const GraphStore& store,
                                                                const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return change_sources(store, [&ids](SourcesDoc& sources) {
    bool changed = false;
    for (const std::string& id : ids) {
      auto found = sources.find(id);
      if (found == sources.end() || !found->second.unfinished || found->second.imported_at) continue;
      sources.erase(found);
      changed = true;
    }
    return changed;
  });
}

}  // namespace corvanel::store::graph
