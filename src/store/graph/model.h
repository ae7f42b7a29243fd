#pragma once
// The whole knowledge map in memory, as the map view, the cram sheets, the reviews and the
// knowledge-base server use it. Built fresh from the folded node and chain lists for each use;
// never stored.
//
// The edges and maps hold views of the ids and chats in `nodes` and `chains`, which the model
// owns: it can be moved but not copied, and its lists must not be changed. Node ids are always
// viewed in `nodes`: `entailment_edges`, `first_chat` and `depth` rest on the nodes alone.
//
//   chains             the chains whose conclusion and premises are all node ids, in order
//   chain_nodes        one per kept chain drawn as a node of its own: every entailment, and
//                      every chain whose premise count is not one ({id, id, relation})
//   edges              drawing edges: premise -> conclusion for a one-premise chain of another
//                      relation than entails, else premise -> chain and chain -> conclusion
//   entailment_edges   each distinct (premise, conclusion) pair of the entailments, in order of
//                      first appearance
//   first_chat         node id -> its first chat, for nodes that have one
//   depth              node id -> the length of the longest entailment path that reaches it,
//                      capped at the number of nodes. A node on an entailment cycle, or reached
//                      from one, has the cap: every node of one cycle has the same depth.
//   relation_counts    kept chains per relation code (0 entails ... 3 respondsTo)
#include "store/graph/files.h"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::store::graph {

struct GraphEdge {
  std::string_view from{};
  std::string_view to{};
  ChainRelation relation = ChainRelation::entails;
  bool operator==(const GraphEdge&) const = default;
};

struct GraphModel {
  GraphModel() = default;
  GraphModel(GraphModel&&) = default;
  GraphModel& operator=(GraphModel&&) = default;
  GraphModel(const GraphModel&) = delete;
  GraphModel& operator=(const GraphModel&) = delete;

  std::vector<GraphNode> nodes{};
  std::vector<GraphChain> chains{};
  std::vector<GraphEdge> chain_nodes{};
  std::vector<GraphEdge> edges{};
  std::vector<GraphEdge> entailment_edges{};
  std::unordered_map<std::string_view, std::string_view> first_chat{};
  std::unordered_map<std::string_view, std::uint32_t> depth{};
  std::array<std::uint64_t, 4> relation_counts{};  // indexed by the relation's code
};

// What a user of the model needs. `propositions`: the nodes with their first chats, depths,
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

// The depths alone: for node count n and entailment edges given as node indices.
std::vector<std::uint32_t> entailment_depths(std::uint32_t node_count,
                                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges);

}  // namespace corvanel::store::graph
