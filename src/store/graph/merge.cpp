#include "store/graph/merge.h"

#include "base/ids.h"
#include "store/graph/log_file.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace corvanel::store::graph {
namespace {

using IdMap = std::unordered_map<std::string, std::string>;

std::vector<std::string> distinct_sorted(std::vector<std::string> ids) {
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  return ids;
}

// The stored nodes as the merge needs them.
class KnownNodes {
 public:
  KnownNodes(std::vector<GraphNode> nodes, std::string_view chat_id) : nodes_(std::move(nodes)) {
    index_.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const GraphNode& node = nodes_[i];
      index_.emplace(node.id, i);
      for (const ProvenancePoint& point : node.provenance) {
        if (point.chat_id != chat_id) continue;
        held_.try_emplace(held_key(point.message_id, node.statement), i);
        for (const std::string& alias : node.aliases) held_.try_emplace(held_key(point.message_id, alias), i);
      }
    }
  }

  const GraphNode* find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &nodes_[it->second];
  }

  // The node that already holds this statement (or alias) from this message of the batch's chat.
  const GraphNode* holder(std::string_view message_id, std::string_view statement) const {
    if (statement.empty()) return nullptr;
    auto it = held_.find(held_key(message_id, statement));
    return it == held_.end() ? nullptr : &nodes_[it->second];
  }

 private:
  static std::string held_key(std::string_view message_id, std::string_view text) {
    std::string key = std::to_string(message_id.size());
    key.push_back(':');
    key += message_id;
    key += text;
    return key;
  }

  std::vector<GraphNode> nodes_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<std::string, std::size_t> held_;  // message and text -> node
};

// Whether appending the line under the node's id would leave the folded node as it is.
bool adds_nothing(const GraphNode& node, const NodeLine& line) {
  auto held = [&node](const std::string& text) {
    return text.empty() || text == node.statement || std::ranges::find(node.aliases, text) != node.aliases.end();
  };
  return held(line.statement) && std::ranges::all_of(line.aliases, held) &&
         std::ranges::all_of(line.provenance,
                             [&node](const ProvenancePoint& point) {
                               return std::ranges::find(node.provenance, point) != node.provenance.end();
                             }) &&
         (node.discipline || !line.discipline);
}

IdMap accept_links(const AuditedBatch& batch, const KnownNodes& known) {
  IdMap accepted;
  for (const auto& [local_id, target] : batch.links) {
    const GraphNode* node = known.find(target);
    if (!node) continue;
    const bool same_field = !batch.discipline || !node->discipline || *batch.discipline == *node->discipline;
    if (same_field || batch.cross_discipline.contains(local_id)) accepted[local_id] = target;
  }
  return accepted;
}

// A contradiction between two propositions linked to one node would make that node contradict
// itself: such links are withdrawn and the propositions become new nodes.
std::uint64_t revoke_self_contradictions(const AuditedBatch& batch, IdMap& accepted) {
  auto resolve = [&accepted](const std::string& id) -> const std::string& {
    auto it = accepted.find(id);
    return it == accepted.end() ? id : it->second;
  };
  std::vector<std::string> revoked;
  auto collect = [&](const std::string& id) {
    if (accepted.contains(id) && std::ranges::find(revoked, id) == revoked.end()) revoked.push_back(id);
  };
  for (const ExtractedChain& chain : batch.chains) {
    if (chain.relation != ChainRelation::contradicts) continue;
    const std::string& conclusion = resolve(chain.conclusion);
    for (const std::string& premise : chain.premises) {
      if (premise == chain.conclusion || resolve(premise) != conclusion) continue;
      collect(premise);
      collect(chain.conclusion);
    }
  }
  for (const std::string& id : revoked) accepted.erase(id);
  return revoked.size();
}

// Entailments with a conclusion, as sets of distinct premises, to find implied candidates.
class Entailments {
 public:
  void add(const std::string& conclusion, const std::vector<std::string>& premises) {
    by_conclusion_[conclusion].push_back(distinct_sorted(premises));
  }
  // Whether an entailment of the conclusion has premises that are a proper subset of these.
  bool implies(const std::string& conclusion, const std::vector<std::string>& distinct_premises) const {
    auto it = by_conclusion_.find(conclusion);
    if (it == by_conclusion_.end()) return false;
    return std::ranges::any_of(it->second, [&](const std::vector<std::string>& fewer) {
      return fewer.size() < distinct_premises.size() && std::ranges::includes(distinct_premises, fewer);
    });
  }

 private:
  std::unordered_map<std::string, std::vector<std::vector<std::string>>> by_conclusion_;
};

}  // namespace

std::expected<MergeOutcome, StoreError> merge_extraction_into_graph(const GraphStore& store, AuditedBatch batch) {
  if (!batch.chat_alive) return ChatVanished{};
  std::lock_guard lock(store.write_mutex());

  auto stored_nodes = read_node_lines(store);
  if (!stored_nodes) return std::unexpected(std::move(stored_nodes.error()));
  const KnownNodes known(std::move(stored_nodes->records), batch.chat_id);
  auto stored_chains = read_chain_lines(store);
  if (!stored_chains) return std::unexpected(std::move(stored_chains.error()));

  Merged counts;
  IdMap accepted = accept_links(batch, known);
  counts.links_revoked = revoke_self_contradictions(batch, accepted);

  // Propositions, in batch order.
  IdMap graph_id_of;
  std::vector<NodeLine> node_lines;
  for (ExtractedProposition& proposition : batch.propositions) {
    NodeLine line{.id = {},
                  .name = std::move(proposition.name),
                  .statement = std::move(proposition.statement),
                  .aliases = std::move(proposition.aliases),
                  .created_at = batch.created_at,
                  .provenance = {{batch.chat_id, proposition.message_id.value_or("")}},
                  .discipline = batch.discipline,
                  .extra = {}};
    const GraphNode* target = nullptr;
    if (auto link = accepted.find(proposition.id); link != accepted.end()) {
      target = known.find(link->second);
    } else {
      // Held already when an earlier merge of this stretch stopped before its coverage rows.
      target = known.holder(line.provenance.front().message_id, line.statement);
    }
    if (target) {
      ++counts.linked_propositions;
      line.id = target->id;
    } else {
      ++counts.new_propositions;
      line.id = base::new_id("prop");
    }
    graph_id_of[proposition.id] = line.id;
    if (!target || !adds_nothing(*target, line)) node_lines.push_back(std::move(line));
  }

  // Chains, resolved and checked in batch order.
  auto resolve = [&](const std::string& id) -> std::optional<std::string> {
    if (auto it = graph_id_of.find(id); it != graph_id_of.end()) return it->second;
    if (known.find(id)) return id;
    return std::nullopt;
  };
  std::vector<ChainLine> candidates;
  for (ExtractedChain& chain : batch.chains) {
    std::optional<std::string> conclusion = resolve(chain.conclusion);
    std::vector<std::string> premises;
    bool resolved = conclusion.has_value() && !chain.premises.empty();
    for (const std::string& premise : chain.premises) {
      if (!resolved) break;
      std::optional<std::string> id = resolve(premise);
      resolved = id && *id != *conclusion;
      if (resolved) premises.push_back(std::move(*id));
    }
    if (!resolved) {
      ++counts.chains_dropped;
      continue;
    }
    candidates.push_back(ChainLine{.id = base::new_id("arg"),
                                   .premises = std::move(premises),
                                   .conclusion = std::move(*conclusion),
                                   .provenance = {{batch.chat_id, chain.message_id.value_or("")}},
                                   .created_at = batch.created_at,
                                   .topic = std::move(chain.topic),
                                   .relation = chain.relation,
                                   .attribution = std::move(chain.attribution),
                                   .extra = {}});
  }

  // Entailments implied by one with fewer premises add nothing; fewest premises first.
  std::ranges::stable_sort(candidates, {}, [](const ChainLine& line) { return line.premises.size(); });
  Entailments entailments;
  for (const GraphChain& chain : stored_chains->records) {
    if (chain.relation == ChainRelation::entails) entailments.add(chain.conclusion, chain.premises);
  }
  std::vector<ChainLine> accepted_chains;
  for (ChainLine& candidate : candidates) {
    if (candidate.relation == ChainRelation::entails) {
      if (entailments.implies(candidate.conclusion, distinct_sorted(candidate.premises))) {
        ++counts.chains_dropped;
        continue;
      }
      entailments.add(candidate.conclusion, candidate.premises);
    }
    accepted_chains.push_back(std::move(candidate));
  }
  counts.chains_appended = accepted_chains.size();

  if (auto written = detail::append_log_locked(store, kNodesFile, node_lines); !written)
    return std::unexpected(std::move(written.error()));
  if (auto written = detail::append_log_locked(store, kChainsFile, accepted_chains); !written)
    return std::unexpected(std::move(written.error()));
  if (auto written = detail::append_log_locked(store, kCoverageFile, batch.coverage_rows); !written)
    return std::unexpected(std::move(written.error()));
  return counts;
}

}  // namespace corvanel::store::graph
