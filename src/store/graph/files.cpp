/*
 * Reads the graph folder's line logs, folds repeated lines into one node or chain, and appends new
 * lines. The log readers check the folder guard, then scan the file, which hands over each line as
 * a record or an error; the folding readers pass records straight into a fold that finds earlier
 * entries through a hash index and merges into them. Appends take the store's write mutex, while
 * the readers take no lock here. The positions document is read, pruned and rewritten whole,
 * outside both guard and mutex.
 */
#include "store/graph/files.h"

#include "base/unicode.h"
#include "store/graph/flat_index.h"
#include "store/graph/log_file.h"
#include "store/jsonio.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace corvanel::store::graph {

namespace detail {

// A line whose first byte past the ASCII white space is itself ASCII is decided without the cost
// of `base::trim`; a line of U+3000 alone starts with 0xE3 and goes on to the trim.
bool is_blank_line(std::string_view line) {
  // Lines of ASCII white space alone never get here; other white space starts with a byte of
  // 0x80 or more.
  const std::size_t first = line.find_first_not_of(" \t\r\n\f\v");
  return first == std::string_view::npos ||
         (static_cast<unsigned char>(line[first]) >= 0x80 && base::trim(line).empty());
}

// Each point is also sought among those just added, so a repeat inside `more` is dropped as well.
// Moved points leave `more` unfit for further use.
void add_new_provenance(std::vector<ProvenancePoint>& kept, std::vector<ProvenancePoint>& more) {
  for (ProvenancePoint& point : more) {
    if (std::ranges::find(kept, point) == kept.end()) kept.push_back(std::move(point));
  }
}

std::string json_quoted(std::string_view text) {
  std::string out;
  base::JsonTextWriter w(out, base::JsonLayout::compact);
  w.string(text);
  return out;
}

}  // namespace detail

namespace {

template <class T>
[[nodiscard]] std::expected<GraphLines<T>, StoreError> read_guarded(const GraphStore& store, std::string_view name) {
  if (auto guard = check_graph_readable(store.dir()); !guard) return std::unexpected(std::move(guard.error()));
  GraphLines<T> out;
  auto reserve = [&out](std::size_t count) { out.records.reserve(count); };
  auto on_line = [&out](std::expected<T, base::JsonError> record, std::string_view) {
    if (record) {
      out.records.push_back(std::move(*record));
    } else {
      ++out.skipped;
    }
  };
  auto scanned = detail::scan_log<T>(store.file(name), reserve, on_line);
  // On a scan error the records gathered so far are dropped with `out`; a line that does not read
  // costs only a count.
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return out;
}

template <class T>
[[nodiscard]] std::expected<void, StoreError> append_guarded(
    const GraphStore& store, std::string_view name, const std::vector<T>& records,
    AppendDurability durability = AppendDurability::unflushed) {
  std::lock_guard lock(store.write_mutex());
  return detail::append_log_locked(store, name, records, durability);
}

void add_new_points(std::vector<ProvenancePoint>& kept, std::vector<ProvenancePoint>& more) {
  detail::add_new_provenance(kept, more);
}

// The fold key of a chain: its premises sorted and without repeats, its conclusion and its
// relation.
struct ChainSignature {
  // Views into the strings of the chain or line given to `assign`: they hold only until those
  // strings are moved or changed.
  std::vector<std::string_view> premises;
  std::string_view conclusion;
  ChainRelation relation = ChainRelation::entails;

  void assign(const std::vector<std::string>& chain_premises, std::string_view chain_conclusion,
              ChainRelation chain_relation) {
    premises.assign(chain_premises.begin(), chain_premises.end());
    if (premises.size() > 1) {
      // {b, a, b} becomes {a, b}, so neither the order nor the repetition of premises makes
      // another chain.
      std::ranges::sort(premises);
      premises.erase(std::ranges::unique(premises).begin(), premises.end());
    }
    conclusion = chain_conclusion;
    relation = chain_relation;
  }

  // Depends on the order of the premises, so equal chains are sure of equal values only after
  // `assign` has sorted them.
  std::uint64_t hash() const {
    std::uint64_t h = detail::hash_text(conclusion) ^ static_cast<std::uint64_t>(relation);
    for (std::string_view premise : premises) h = h * 0x9E3779B97F4A7C15ull + detail::hash_text(premise);
    return h;
  }

  // Compares the texts themselves, so two chains with colliding hashes stay apart.
  bool operator==(const ChainSignature&) const = default;
};

}  // namespace

std::expected<GraphLines<NodeLine>, StoreError> read_node_lines_file(const GraphStore& store) {
  return read_guarded<NodeLine>(store, kNodesFile);
}
std::expected<GraphLines<ChainLine>, StoreError> read_chain_lines_file(const GraphStore& store) {
  return read_guarded<ChainLine>(store, kChainsFile);
}
std::expected<GraphLines<CoverageRow>, StoreError> read_coverage_rows(const GraphStore& store) {
  return read_guarded<CoverageRow>(store, kCoverageFile);
}
std::expected<GraphLines<CheckpointRow>, StoreError> read_checkpoint_rows(const GraphStore& store) {
  return read_guarded<CheckpointRow>(store, kCheckpointsFile);
}

namespace {

// The node fold, one line at a time: the reader folds each line as it is read, so that the
// lines are never all held beside the nodes they fold into.
class NodeFold {
  // A text that is no key only raises the flag; `discipline` stays empty, so `add` lets a later
  // line try again, and a known key then clears the flag.
  static void take_discipline(GraphNode& node, NodeLine& line) {
    if (!line.discipline) return;
    if (store::discipline_exists(*line.discipline)) {
      node.discipline = std::move(line.discipline);
      node.discipline_unknown = false;
    } else {
      node.discipline_unknown = true;
    }
  }

 public:
  explicit NodeFold(std::size_t expected) : index_of_(expected) { nodes_.reserve(expected); }
  // Going on from the fold of earlier lines.
  NodeFold(std::vector<GraphNode> folded, std::size_t expected)
      : nodes_(std::move(folded)), index_of_(nodes_.size() + expected) {
    // Rebuilds the index from id to position in `nodes_`, so that lines still to come merge into
    // the nodes folded earlier.
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
      auto same_id = [&](std::uint32_t entry) { return nodes_[entry].id == nodes_[i].id; };
      index_of_.find_or_insert(detail::hash_text(nodes_[i].id), i, same_id);
    }
  }

  void add(NodeLine& line) {
    auto same_id = [&](std::uint32_t entry) { return nodes_[entry].id == line.id; };
    // A new id is indexed at the position its node is about to take, so the `emplace_back` must
    // follow at once. The lookup reads `line.id` and has to come before the id is moved out.
    auto known = index_of_.find_or_insert(detail::hash_text(line.id), nodes_.size(), same_id);
    if (!known) {
      GraphNode& node = nodes_.emplace_back();
      // Must be read before `line.provenance` is moved below. A first line without provenance
      // leaves it empty for good, as later lines do not set it.
      if (!line.provenance.empty()) node.first_chat = line.provenance.front().chat_id;
      node.id = std::move(line.id);
      node.name = std::move(line.name);
      node.statement = std::move(line.statement);
      node.aliases = std::move(line.aliases);
      node.provenance = std::move(line.provenance);
      node.created_at = std::move(line.created_at);
      take_discipline(node, line);
      return;
    }
    GraphNode& node = nodes_[*known];
    auto has_alias = [&node](const std::string& text) {
      return std::ranges::find(node.aliases, text) != node.aliases.end();
    };
    // With statement S and no aliases, later lines stating S, T and T leave the single alias T. A
    // differing name on a later line is not kept.
    if (!line.statement.empty() && line.statement != node.statement && !has_alias(line.statement))
      node.aliases.push_back(std::move(line.statement));
    for (std::string& alias : line.aliases) {
      if (!has_alias(alias)) node.aliases.push_back(std::move(alias));
    }
    add_new_points(node.provenance, line.provenance);
    // The first known key wins: once it is kept, later lines can neither replace it nor set the
    // unknown flag.
    if (!node.discipline) take_discipline(node, line);
  }

  std::vector<GraphNode> take() && { return std::move(nodes_); }

 private:
  std::vector<GraphNode> nodes_;
  detail::FlatIndex index_of_;
};

}  // namespace

std::vector<GraphNode> fold_node_lines(std::vector<NodeLine> lines) {
  NodeFold fold(lines.size());
  for (NodeLine& line : lines) fold.add(line);
  return std::move(fold).take();
}

namespace {

// The chain fold, one line at a time: the reader folds each line as it is read, so that the
// lines are never all held beside the chains they fold into.
class ChainFold {
 public:
  explicit ChainFold(std::size_t expected) : index_of_(expected) { chains_.reserve(expected); }

  void add(ChainLine& line) {
    // Such a line is dropped without a count: it did read as a record, so it does not add to
    // `skipped`.
    if (line.premises.empty()) return;
    // Must precede the moves below, which may leave the signature's views stale; nothing reads
    // them again before the next `assign`.
    signature_.assign(line.premises, line.conclusion, line.relation);
    auto same_signature = [&](std::uint32_t entry) {
      const GraphChain& kept = chains_[entry];
      kept_signature_.assign(kept.premises, kept.conclusion, kept.relation);
      return kept_signature_ == signature_;
    };
    auto known = index_of_.find_or_insert(signature_.hash(), chains_.size(), same_signature);
    if (!known) {
      // Keeps the premises in this line's order, repeats included; only the signature is sorted.
      // After {p2, p1}, a line with {p1, p2, p1} and the same conclusion and relation merges into
      // this chain, which still shows {p2, p1}.
      chains_.push_back(GraphChain{std::move(line.id), std::move(line.premises), std::move(line.conclusion),
                                   std::move(line.provenance), std::move(line.created_at), std::move(line.topic),
                                   std::move(line.attribution), line.relation});
      return;
    }
    GraphChain& kept = chains_[*known];
    // Topic and attribution are filled separately, so they may come from different lines.
    if (!kept.topic) kept.topic = std::move(line.topic);
    if (!kept.attribution) kept.attribution = std::move(line.attribution);
    add_new_points(kept.provenance, line.provenance);
  }

  std::vector<GraphChain> take() && { return std::move(chains_); }

 private:
  std::vector<GraphChain> chains_;
  detail::FlatIndex index_of_;
  ChainSignature signature_, kept_signature_;
};

}  // namespace

std::vector<GraphChain> fold_chain_lines(std::vector<ChainLine> lines) {
  ChainFold fold(lines.size());
  for (ChainLine& line : lines) fold.add(line);
  return std::move(fold).take();
}

namespace {

// One of the map's line files, each line folded as it is read; a line that does not read as a
// record is counted, not kept.
// The fold's reserve and per-line steps, into `out` (taken once the scan is done).
template <class Line, class Fold, class Record>
struct FoldingScan {
  // Empty until the scan passes a count to `reserve`, which has to happen before the first line,
  // as `on_line` dereferences it unchecked.
  std::optional<Fold> fold;
  GraphLines<Record> out;

  auto reserve() {
    // Captures `this`, as does `on_line`: the object must stay in place until the scan is over.
    return [this](std::size_t count) { fold.emplace(count); };
  }
  auto on_line() {
    return [this](std::expected<Line, base::JsonError> record, std::string_view) {
      if (record) {
        fold->add(*record);
      } else {
        ++out.skipped;
      }
    };
  }
  GraphLines<Record> take() && {
    // Without a `reserve` call there is no fold, and the result has no records.
    if (fold) out.records = std::move(*fold).take();
    return std::move(out);
  }
};

template <class Line, class Fold, class Record>
std::expected<GraphLines<Record>, StoreError> read_folded_lines(const GraphStore& store, std::string_view file) {
  if (auto guard = check_graph_readable(store.dir()); !guard) return std::unexpected(std::move(guard.error()));
  FoldingScan<Line, Fold, Record> scan;
  auto scanned = detail::scan_log<Line>(store.file(file), scan.reserve(), scan.on_line());
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return std::move(scan).take();
}

}  // namespace

std::expected<GraphLines<GraphNode>, StoreError> read_node_lines(const GraphStore& store) {
  return read_folded_lines<NodeLine, NodeFold, GraphNode>(store, kNodesFile);
}

GraphLines<GraphNode> fold_node_text(std::string_view text) {
  FoldingScan<NodeLine, NodeFold, GraphNode> scan;
  detail::scan_log_text<NodeLine>(text, scan.reserve(), scan.on_line());
  return std::move(scan).take();
}

bool fold_more_node_text(std::vector<GraphNode>& nodes, std::string_view text) {
  const std::size_t before = nodes.size();
  std::optional<NodeFold> fold;
  auto reserve = [&](std::size_t count) { fold.emplace(std::move(nodes), count); };
  auto on_line = [&](std::expected<NodeLine, base::JsonError> record, std::string_view) {
    if (record) fold->add(*record);
  };
  detail::scan_log_text<NodeLine>(text, reserve, on_line);
  // Relies on the scan having called `reserve`: from then on the nodes live in the fold alone, and
  // `nodes` gets them back only here.
  nodes = std::move(*fold).take();
  // With 3 nodes before, a text with one known and one new id gives 4 and true; a text with known
  // ids alone gives false, though it may have added aliases or provenance.
  return nodes.size() != before;
}

std::expected<GraphLines<GraphChain>, StoreError> read_chain_lines(const GraphStore& store) {
  return read_folded_lines<ChainLine, ChainFold, GraphChain>(store, kChainsFile);
}

std::expected<SourcesDoc, StoreError> read_sources_doc(const GraphStore& store) {
  if (auto guard = check_graph_readable(store.dir()); !guard) return std::unexpected(std::move(guard.error()));
  auto doc = read_json_strict<SourcesDoc>(store.file(kSourcesFile));
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!*doc) return SourcesDoc{};
  return std::move(**doc);
}

std::expected<void, StoreError> write_node_lines(const GraphStore& store, const std::vector<NodeLine>& lines) {
  return append_guarded(store, kNodesFile, lines);
}
std::expected<void, StoreError> write_chain_lines(const GraphStore& store, const std::vector<ChainLine>& lines) {
  return append_guarded(store, kChainsFile, lines);
}
std::expected<void, StoreError> write_coverage_rows(const GraphStore& store, const std::vector<CoverageRow>& rows) {
  return append_guarded(store, kCoverageFile, rows);
}
std::expected<void, StoreError> write_checkpoint_rows(const GraphStore& store,
                                                      const std::vector<CheckpointRow>& rows) {
  // The import's entry, written next, says the import finished on the strength of this row.
  return append_guarded(store, kCheckpointsFile, rows, AppendDurability::flushed);
}

std::expected<std::optional<PositionsDoc>, StoreError> read_positions_json(const std::filesystem::path& path) {
  return read_json_strict<PositionsDoc>(path);
}

std::expected<void, StoreError> write_positions_json(const std::filesystem::path& path, const PositionsDoc& doc) {
  return write_json_pretty(path, doc);
}

std::expected<void, StoreError> prune_positions(const std::filesystem::path& dir,
                                                const std::unordered_set<std::string>& kept_node_ids,
                                                const std::unordered_set<std::string>& kept_chain_ids) {
  const std::filesystem::path path = dir / kPositionsFile;
  auto doc = read_positions_json(path);
  if (!doc || !*doc) return {};
  // Node and chain ids share one key space: a key found in either set stays. The document is
  // written back even when nothing was erased.
  std::erase_if((*doc)->positions, [&](const auto& entry) {
    return !kept_node_ids.contains(entry.first) && !kept_chain_ids.contains(entry.first);
  });
  return write_positions_json(path, **doc);
}

}  // namespace corvanel::store::graph
