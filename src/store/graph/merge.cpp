#include "store/graph/merge.h"

#include "base/ids.h"
#include "base/log.h"
#include "store/graph/log_file.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvanel::store::graph {
namespace {

using IdMap = std::unordered_map<std::string, std::string>;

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
  const StoredNodeIndex& index() const { return index_; }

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
  StoredNodeIndex index_;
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

}  // namespace

bool stored_chain_subsumes(std::span<const ChainLine> chains, std::string_view conclusion,
                           const std::unordered_set<std::string>& premises) {
  std::unordered_set<std::string_view> fewer;
  for (const ChainLine& chain : chains) {
    if (chain.relation != ChainRelation::entails || chain.conclusion != conclusion) continue;
    fewer.clear();
    fewer.insert(chain.premises.begin(), chain.premises.end());
    if (fewer.size() >= premises.size()) continue;
    if (std::ranges::all_of(fewer, [&](std::string_view id) { return premises.contains(std::string(id)); })) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> resolve_premise_ids(std::span<const std::string> premise_ids,
                                                            const std::unordered_map<std::string, std::string>& batch_ids,
                                                            const StoredNodeIndex& stored) {
  std::vector<std::string> resolved;
  resolved.reserve(premise_ids.size());
  for (const std::string& id : premise_ids) {
    if (auto mapped = batch_ids.find(id); mapped != batch_ids.end()) {
      resolved.push_back(mapped->second);
    } else if (stored.contains(id)) {
      resolved.push_back(id);
    } else {
      return std::nullopt;
    }
  }
  return resolved;
}

std::expected<MergeOutcome, StoreError> merge_extraction_into_graph(const GraphStore& store, AuditedBatch batch) {
  if (!batch.chat_alive) return ChatVanished{};
  std::lock_guard lock(store.write_mutex());

  auto stored_nodes = read_node_lines(store);
  if (!stored_nodes) return std::unexpected(std::move(stored_nodes.error()));
  const KnownNodes known(std::move(stored_nodes->records), batch.chat_id);
  auto stored_chains = read_chain_lines_file(store);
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
  std::vector<ChainLine> candidates;
  for (ExtractedChain& chain : batch.chains) {
    auto conclusion = resolve_premise_ids(std::span(&chain.conclusion, 1), graph_id_of, known.index());
    auto premises = resolve_premise_ids(chain.premises, graph_id_of, known.index());
    const bool resolved = conclusion && premises && !premises->empty() &&
                          std::ranges::find(*premises, conclusion->front()) == premises->end();
    if (!resolved) {
      ++counts.chains_dropped;
      continue;
    }
    candidates.push_back(ChainLine{.id = base::new_id("arg"),
                                   .premises = std::move(*premises),
                                   .conclusion = std::move(conclusion->front()),
                                   .provenance = {{batch.chat_id, chain.message_id.value_or("")}},
                                   .created_at = batch.created_at,
                                   .topic = std::move(chain.topic),
                                   .relation = chain.relation,
                                   .attribution = std::move(chain.attribution),
                                   .extra = {}});
  }

  // Entailments implied by one with fewer premises add nothing. Each is tested against the
  // chains kept in this pass (fewest premises first, so that a shorter one is kept before the
  // longer ones it implies), then against the stored ones, grouped by conclusion since only a
  // chain of the same conclusion can subsume.
  std::ranges::stable_sort(candidates, {}, [](const ChainLine& line) { return line.premises.size(); });
  std::unordered_map<std::string, std::vector<ChainLine>> stored_entailments;
  for (ChainLine& chain : stored_chains->records) {
    if (chain.relation != ChainRelation::entails) continue;
    std::vector<ChainLine>& same_conclusion = stored_entailments[chain.conclusion];
    same_conclusion.push_back(std::move(chain));
  }
  auto chain_subsumed = [&](const std::vector<ChainLine>& kept, const ChainLine& candidate) {
    const std::unordered_set<std::string> premises(candidate.premises.begin(), candidate.premises.end());
    if (stored_chain_subsumes(kept, candidate.conclusion, premises)) return true;
    auto stored = stored_entailments.find(candidate.conclusion);
    return stored != stored_entailments.end() && stored_chain_subsumes(stored->second, candidate.conclusion, premises);
  };
  std::vector<ChainLine> accepted_chains;
  for (ChainLine& candidate : candidates) {
    if (candidate.relation == ChainRelation::entails && chain_subsumed(accepted_chains, candidate)) {
      ++counts.chains_dropped;
      continue;
    }
    accepted_chains.push_back(std::move(candidate));
  }
  counts.chains_appended = accepted_chains.size();

  // Each append is on the disk before the next: the coverage rows say the stretch is in the
  // map, and what follows a merge (an import's checkpoint row and entry, the chat's run usage)
  // says the merge is done; a power loss must not keep a sayer without what it stands for.
  // A failed append takes its own lines back; the appends before it are taken back here, so
  // that a merge answered as failed leaves the map as it was (a cut that fails too leaves what
  // a crash would: lines without their coverage rows, which a repeated merge links to).
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> appended;
  auto append = [&](std::string_view name, const auto& records) -> std::expected<void, StoreError> {
    const std::filesystem::path path = store.file(name);
    auto point = store::detail::append_point(path);
    if (!point) return std::unexpected(std::move(point.error()));
    if (auto written = detail::append_log_locked(store, name, records, AppendDurability::flushed); !written) {
      for (const auto& [earlier, at] : appended) {
        if (auto cut = store::detail::cut_back_to(earlier, at); !cut) {
          log::warn("corvanel_store::graph", "a failed merge's lines could not be taken back error={}", cut.error().text());
        }
      }
      return written;
    }
    appended.emplace_back(path, *point);
    return {};
  };
  if (auto written = append(kNodesFile, node_lines); !written) return std::unexpected(std::move(written.error()));
  if (auto written = append(kChainsFile, accepted_chains); !written) return std::unexpected(std::move(written.error()));
  if (auto written = append(kCoverageFile, batch.coverage_rows); !written) return std::unexpected(std::move(written.error()));
  return counts;
}

}  // namespace corvanel::store::graph
