#pragma once
// The whole knowledge map in memory, as the map view, the cram sheets, the reviews and the
// knowledge-base server use it. Built from the folded node and chain lists for each use, or
// kept between reads while the files are unchanged (read_kept_graph_model); never written.
//
// Everything past the two lists is indices into them: an edge names its ends by their places
// in `nodes` and `chains` (`id` gives an end's text), and the depths are one number per node,
// in the nodes' order. The model owns the lists; it can be moved but not copied, and its lists
// must not be changed. Node ends only ever index `nodes`: `entailment_edges` and `depth` rest
// on the nodes alone.
//
//   chains             the chains whose conclusion and premises are all node ids, in order,
//                      with those ids as node indices (ModelChain)
//   chain_nodes        one per kept chain drawn as a node of its own: every entailment, and
//                      every chain whose premise count is not one ({chain, chain, relation})
//   edges              drawing edges: premise -> conclusion for a one-premise chain of another
//                      relation than entails, else premise -> chain and chain -> conclusion
//   entailment_edges   each distinct (premise, conclusion) pair of the entailments, in order of
//                      first appearance
//   depth              per node: the length of the longest entailment path that reaches it,
//                      capped at the number of nodes. A node on an entailment cycle, or reached
//                      from one, has the cap: every node of one cycle has the same depth.
//   relation_counts    kept chains per relation code (0 entails ... 3 respondsTo)
//
// A node's first chat is the node's own `first_chat`.
#include "store/graph/files.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::graph {

// An end of an edge: a node's index in `nodes`, or a chain's index in `chains` with this bit
// set. The lists are far below two billion entries (bounded by the files' size).
inline constexpr std::uint32_t kChainEnd = 0x8000'0000u;

struct GraphEdge {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  ChainRelation relation = ChainRelation::entails;
  bool operator==(const GraphEdge&) const = default;
};

// A kept chain: the stored chain with its conclusion and premises as indices in the model's
// `nodes` (GraphModel::conclusion_id, GraphModel::premises). The texts of the ids stay with
// the nodes only: a map of tens of thousands of chains would otherwise hold each id again per
// mention.
struct ModelChain {
  std::string id{};
  std::uint32_t conclusion = 0;
  std::uint32_t first_premise = 0;  // in GraphModel::premise_nodes
  std::uint32_t premise_count = 0;
  ChainRelation relation = ChainRelation::entails;
  std::vector<ProvenancePoint> provenance{};
  std::optional<std::string> created_at{};
  std::optional<std::string> topic{};
  std::optional<std::string> attribution{};
};

struct GraphModel {
  GraphModel() = default;
  GraphModel(GraphModel&&) = default;
  GraphModel& operator=(GraphModel&&) = default;
  GraphModel(const GraphModel&) = delete;
  GraphModel& operator=(const GraphModel&) = delete;

  std::vector<GraphNode> nodes{};
  std::vector<ModelChain> chains{};
  std::vector<std::uint32_t> premise_nodes{};  // every kept chain's premises, in chain order
  std::vector<GraphEdge> chain_nodes{};
  std::vector<GraphEdge> edges{};
  std::vector<GraphEdge> entailment_edges{};
  std::vector<std::uint32_t> depth{};  // one per node
  std::array<std::uint64_t, 4> relation_counts{};  // indexed by the relation's code

  // The id of an edge's end: the node's, or the chain's.
  std::string_view id(std::uint32_t end) const {
    return (end & kChainEnd) != 0 ? std::string_view(chains[end & ~kChainEnd].id) : std::string_view(nodes[end].id);
  }
  // A chain's premises as node indices, in the chain's order (a premise listed twice is twice).
  std::span<const std::uint32_t> premises(const ModelChain& chain) const {
    return std::span<const std::uint32_t>(premise_nodes).subspan(chain.first_premise, chain.premise_count);
  }
  std::string_view conclusion_id(const ModelChain& chain) const { return nodes[chain.conclusion].id; }
  // The premises' ids, for records that own their texts.
  std::vector<std::string> premise_ids(const ModelChain& chain) const;
};

// What a user of the model needs. `propositions`: the nodes with their depths,
// entailment edges and relation counts, as `whole` has them; the chains serve the build and are
// released, and `chains`, `chain_nodes` and `edges` stay empty. The chains are the largest part
// of the map: a user that neither draws nor lists them does not hold them.
enum class GraphModelUse : std::uint8_t { whole, propositions };

// Takes the lists over. Linear in their size (the depths: strongly connected components and
// the longest path through their acyclic graph). Cannot fail.
GraphModel build_graph_model(std::vector<GraphNode> nodes, std::vector<GraphChain> chains,
                             GraphModelUse use = GraphModelUse::whole);

// The folded node and chain files made into the model: the StoreError of the first list that
// does not read (the chains are not read when the nodes fail), or of a folder of a newer format.
[[nodiscard]] std::expected<GraphModel, StoreError> read_graph_model(const GraphStore& store,
                                                                     GraphModelUse use = GraphModelUse::whole);

// The model for `use`, kept with the folder's store object between reads and shared with every
// caller: answered again without reading while format.json, nodes.jsonl and chains.jsonl are
// each the same file as when it was read (device and inode, size, modification and change
// times; a missing file stays missing) and those stamps can be trusted: a file changed so
// shortly before a read that a later change could carry the same times is not trusted. Else
// the files are read and their texts compared with the ones the kept model was built from
// (length and digest): the same texts answer the kept model, the same object; texts that only
// add lines after the kept node and chain texts (the writers' appends) have only those lines
// parsed and folded into a copy of the kept whole model; other texts are read into a new
// model. The new model is kept in the old one's place. The answer is always the model
// read_graph_model would build now (for `propositions`, possibly the whole one when that is
// what is kept); a read that fails keeps nothing. One model at most is kept: the last one
// read. Safe to call from several threads.
[[nodiscard]] std::expected<std::shared_ptr<const GraphModel>, StoreError> read_kept_graph_model(
    const GraphStore& store, GraphModelUse use = GraphModelUse::whole);

// The whole model read_kept_graph_model keeps, when its files still have the stamps it was
// last checked under; none otherwise. Reads nothing but the files' stamps, and keeps nothing
// new. Right after a change the stamps may not yet tell a further change: what a caller keeps
// beside the model must still be keyed to the model object read_kept_graph_model answers.
[[nodiscard]] std::shared_ptr<const GraphModel> current_kept_graph_model(const GraphStore& store);

// The depths alone: for node count n and entailment edges given as node indices.
std::vector<std::uint32_t> entailment_depths(std::uint32_t node_count,
                                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges);

}  // namespace corvanel::store::graph
