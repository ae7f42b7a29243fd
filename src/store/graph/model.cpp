#include "store/graph/model.h"

#include "store/graph/flat_index.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace corvanel::store::graph {
namespace {

using Edge = std::pair<std::uint32_t, std::uint32_t>;

// Adjacency lists in one array: the targets of node u are targets[first[u] .. first[u + 1]).
struct Adjacency {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> targets;

  Adjacency(std::uint32_t node_count, const std::vector<Edge>& edges)
      : first(node_count + 1, 0), targets(edges.size()) {
    for (const Edge& edge : edges) ++first[edge.first + 1];
    for (std::uint32_t u = 0; u < node_count; ++u) first[u + 1] += first[u];
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (const Edge& edge : edges) targets[next[edge.first]++] = edge.second;
  }
};

constexpr std::uint32_t kUnvisited = std::numeric_limits<std::uint32_t>::max();

// Tarjan's strongly connected components, without recursion. Components are numbered in the
// order they close: every edge between two components goes from a higher number to a lower one.
std::vector<std::uint32_t> components(std::uint32_t node_count, const Adjacency& graph, std::uint32_t& count) {
  std::vector<std::uint32_t> component(node_count, kUnvisited), order(node_count, kUnvisited), low(node_count);
  std::vector<std::uint32_t> stack, next_edge(node_count);
  std::vector<std::uint32_t> path;  // the depth-first path
  std::vector<bool> on_stack(node_count, false);
  std::uint32_t visited = 0;
  count = 0;
  for (std::uint32_t root = 0; root < node_count; ++root) {
    if (order[root] != kUnvisited) continue;
    path.push_back(root);
    order[root] = low[root] = visited++;
    next_edge[root] = graph.first[root];
    stack.push_back(root);
    on_stack[root] = true;
    while (!path.empty()) {
      std::uint32_t u = path.back();
      if (next_edge[u] < graph.first[u + 1]) {
        std::uint32_t v = graph.targets[next_edge[u]++];
        if (order[v] == kUnvisited) {
          order[v] = low[v] = visited++;
          next_edge[v] = graph.first[v];
          stack.push_back(v);
          on_stack[v] = true;
          path.push_back(v);
        } else if (on_stack[v]) {
          low[u] = std::min(low[u], order[v]);
        }
        continue;
      }
      path.pop_back();
      if (!path.empty()) low[path.back()] = std::min(low[path.back()], low[u]);
      if (low[u] != order[u]) continue;
      std::uint32_t member;
      do {
        member = stack.back();
        stack.pop_back();
        on_stack[member] = false;
        component[member] = count;
      } while (member != u);
      ++count;
    }
  }
  return component;
}

}  // namespace

std::vector<std::uint32_t> entailment_depths(std::uint32_t node_count, const std::vector<Edge>& edges) {
  const Adjacency graph(node_count, edges);
  std::uint32_t count = 0;
  const std::vector<std::uint32_t> component = components(node_count, graph, count);

  std::vector<std::uint32_t> size(count, 0);
  std::vector<bool> cyclic(count, false);
  for (std::uint32_t u = 0; u < node_count; ++u) ++size[component[u]];
  for (const Edge& edge : edges) {
    if (edge.first == edge.second) cyclic[component[edge.first]] = true;
  }
  for (std::uint32_t c = 0; c < count; ++c) cyclic[c] = cyclic[c] || size[c] > 1;

  // Members of each component, to walk the components from sources to sinks.
  std::vector<std::uint32_t> first(count + 1, 0), members(node_count);
  for (std::uint32_t u = 0; u < node_count; ++u) ++first[component[u] + 1];
  for (std::uint32_t c = 0; c < count; ++c) first[c + 1] += first[c];
  std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
  for (std::uint32_t u = 0; u < node_count; ++u) members[next[component[u]]++] = u;

  // A path can be no longer than the cap; on a cycle it is unbounded, so it takes the cap.
  const std::uint32_t cap = node_count;
  std::vector<std::uint32_t> depth_of(count, 0);
  for (std::uint32_t c = count; c-- > 0;) {
    if (cyclic[c]) depth_of[c] = cap;
    const std::uint32_t reach = depth_of[c] >= cap ? cap : depth_of[c] + 1;
    for (std::uint32_t i = first[c]; i < first[c + 1]; ++i) {
      const std::uint32_t u = members[i];
      for (std::uint32_t e = graph.first[u]; e < graph.first[u + 1]; ++e) {
        const std::uint32_t d = component[graph.targets[e]];
        if (d != c) depth_of[d] = std::max(depth_of[d], reach);
      }
    }
  }
  std::vector<std::uint32_t> depth(node_count);
  for (std::uint32_t u = 0; u < node_count; ++u) depth[u] = depth_of[component[u]];
  return depth;
}

GraphModel build_graph_model(std::vector<GraphNode> nodes, std::vector<GraphChain> chains, GraphModelUse use) {
  GraphModel model;
  model.nodes = std::move(nodes);

  // Node ids to their index; the ids stay in model.nodes.
  detail::FlatIndex node_index(model.nodes.size());
  auto same_id = [&model](const std::string& id) {
    return [&model, &id](std::uint32_t entry) { return model.nodes[entry].id == id; };
  };
  for (std::uint32_t i = 0; i < model.nodes.size(); ++i) {
    const std::string& id = model.nodes[i].id;
    node_index.find_or_insert(detail::hash_text(id), i, same_id(id));
  }
  auto index_of = [&](const std::string& id) { return node_index.find(detail::hash_text(id), same_id(id)); };

  // Kept chains, with the node index of each conclusion and (flat, in order) of each premise.
  // The kept ones move down in place: a second list of chains would double the largest part of
  // the model while it is built.
  std::vector<std::uint32_t> conclusion_index, premise_index;
  conclusion_index.reserve(chains.size());
  std::size_t kept = 0;
  for (GraphChain& chain : chains) {
    auto conclusion = index_of(chain.conclusion);
    if (!conclusion) continue;
    const std::size_t mark = premise_index.size();
    for (const std::string& premise : chain.premises) {
      auto found = index_of(premise);
      if (!found) break;
      premise_index.push_back(*found);
    }
    if (premise_index.size() - mark != chain.premises.size()) {
      premise_index.resize(mark);
      continue;
    }
    conclusion_index.push_back(*conclusion);
    if (&chains[kept] != &chain) chains[kept] = std::move(chain);
    ++kept;
  }
  chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(kept), chains.end());
  model.chains = std::move(chains);

  // Premises and conclusions are viewed in the nodes' ids (the same text), so that the
  // entailment edges, like the maps, rest on the nodes alone.
  auto node_id = [&model](std::uint32_t index) -> std::string_view { return model.nodes[index].id; };
  const bool drawn = use == GraphModelUse::whole;
  std::vector<Edge> entailments;
  detail::FlatIndex entailment_index(premise_index.size());
  if (drawn) {
    model.edges.reserve(premise_index.size() + model.chains.size());
    model.chain_nodes.reserve(model.chains.size());
  }
  std::size_t next_premise = 0;
  for (std::size_t c = 0; c < model.chains.size(); ++c) {
    const GraphChain& chain = model.chains[c];
    const std::uint32_t* premise_of = premise_index.data() + next_premise;
    next_premise += chain.premises.size();
    ++model.relation_counts[static_cast<std::size_t>(chain.relation)];
    if (chain.relation != ChainRelation::entails && chain.premises.size() == 1) {
      if (drawn) model.edges.push_back({node_id(premise_of[0]), node_id(conclusion_index[c]), chain.relation});
      continue;
    }
    if (drawn) model.chain_nodes.push_back({chain.id, chain.id, chain.relation});
    for (std::size_t p = 0; p < chain.premises.size(); ++p) {
      if (drawn) model.edges.push_back({node_id(premise_of[p]), chain.id, chain.relation});
      if (chain.relation != ChainRelation::entails) continue;
      const Edge pair{premise_of[p], conclusion_index[c]};
      const std::uint64_t hash = detail::hash_number((std::uint64_t{pair.first} << 32) | pair.second);
      auto same_pair = [&](std::uint32_t entry) { return entailments[entry] == pair; };
      if (entailment_index.find_or_insert(hash, static_cast<std::uint32_t>(entailments.size()), same_pair)) continue;
      entailments.push_back(pair);
      model.entailment_edges.push_back({node_id(pair.first), node_id(pair.second), ChainRelation::entails});
    }
    if (drawn) model.edges.push_back({chain.id, node_id(conclusion_index[c]), chain.relation});
  }
  if (!drawn) {
    // Released before the depths and maps are made: nothing left views the chains.
    model.chains = {};
    premise_index = {};
    conclusion_index = {};
  }

  model.first_chat.reserve(model.nodes.size());
  model.depth.reserve(model.nodes.size());
  const std::vector<std::uint32_t> depth =
      entailment_depths(static_cast<std::uint32_t>(model.nodes.size()), entailments);
  for (std::uint32_t i = 0; i < model.nodes.size(); ++i) {
    const GraphNode& node = model.nodes[i];
    if (node.first_chat) model.first_chat.emplace(node.id, *node.first_chat);
    model.depth.emplace(node.id, depth[i]);
  }
  return model;
}

std::expected<GraphModel, StoreError> read_graph_model(const GraphStore& store, GraphModelUse use) {
  auto nodes = read_node_lines(store);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto chains = read_chain_lines(store);
  if (!chains) return std::unexpected(std::move(chains.error()));
  return build_graph_model(std::move(nodes->records), std::move(chains->records), use);
}

}  // namespace corvanel::store::graph
