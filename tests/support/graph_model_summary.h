#pragma once
// A map model in a form that compares, for tests and fuzz harnesses that check a kept or grown
// model against a fresh read.
#include "store/graph/model.h"

#include <string>

namespace corvanel::testing {

// What a model says, in a form that compares: the nodes with their folded fields and depths,
// the chains with theirs, the edges with their ids, the entailments and the relation counts.
inline std::string model_summary(const store::graph::GraphModel& model) {
  std::string out;
  auto points = [&out](const std::vector<store::graph::ProvenancePoint>& provenance) {
    for (const store::graph::ProvenancePoint& point : provenance) out += point.chat_id + "/" + point.message_id + ",";
  };
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    const store::graph::GraphNode& node = model.nodes[i];
    out += node.id + "=" + node.name + "@" + std::to_string(model.depth[i]) + "[" + node.statement + "|";
    for (const std::string& alias : node.aliases) out += alias + ",";
    points(node.provenance);
    out += node.first_chat.value_or("-") + "|" + node.discipline.value_or("-") + (node.discipline_unknown ? "?" : "") +
           "] ";
  }
  for (const store::graph::ModelChain& chain : model.chains) {
    out += chain.id + "(" + std::string(model.conclusion_id(chain)) + "<";
    for (const std::string& premise : model.premise_ids(chain)) out += premise + ",";
    out += std::string(store::graph::chain_relation_name(chain.relation)) + "|" + chain.topic.value_or("-") + "|" +
           chain.attribution.value_or("-") + "|";
    points(chain.provenance);
    out += ") ";
  }
  for (const store::graph::GraphEdge& edge : model.edges) {
    out += std::string(model.id(edge.from)) + ">" + std::string(model.id(edge.to)) + " ";
  }
  for (const store::graph::GraphEdge& edge : model.chain_nodes) out += "node:" + std::string(model.id(edge.from)) + " ";
  for (const store::graph::GraphEdge& edge : model.entailment_edges) {
    out += std::string(model.id(edge.from)) + "=>" + std::string(model.id(edge.to)) + " ";
  }
  for (const std::uint64_t count : model.relation_counts) out += std::to_string(count) + " ";
  return out;
}

}  // namespace corvanel::testing
