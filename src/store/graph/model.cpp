#include "store/graph/model.h"

#include "platform/file_info.h"
#include "store/graph/flat_index.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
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

  // Kept chains, their conclusion and (flat, in order) their premises as node indices, drawn
  // as they are taken over. Each stored chain is released as it goes, so the stored and the
  // kept lists never coexist whole; a model of the propositions alone keeps no chain at all.
  const bool drawn = use == GraphModelUse::whole;
  std::vector<std::uint32_t>& premise_index = model.premise_nodes;
  std::size_t premise_total = 0;
  for (const GraphChain& chain : chains) premise_total += chain.premises.size();
  if (drawn) {
    model.chains.reserve(chains.size());  // the dropped chains' room is all that is left over
    premise_index.reserve(premise_total);
    model.edges.reserve(premise_total + chains.size());
    model.chain_nodes.reserve(chains.size());
  }
  std::vector<Edge> entailments;
  detail::FlatIndex entailment_index(premise_total);
  for (GraphChain& chain : chains) {
    GraphChain stored = std::move(chain);
    auto found_conclusion = index_of(stored.conclusion);
    if (!found_conclusion) continue;
    const std::size_t mark = premise_index.size();
    for (const std::string& premise : stored.premises) {
      auto found = index_of(premise);
      if (!found) break;
      premise_index.push_back(*found);
    }
    const std::size_t premise_count = premise_index.size() - mark;
    if (premise_count != stored.premises.size()) {
      premise_index.resize(mark);
      continue;
    }
    const std::uint32_t conclusion = *found_conclusion;
    const std::uint32_t* premise_of = premise_index.data() + mark;
    const ChainRelation relation = stored.relation;
    const std::uint32_t chain_end = static_cast<std::uint32_t>(model.chains.size()) | kChainEnd;
    ++model.relation_counts[static_cast<std::size_t>(relation)];
    if (relation != ChainRelation::entails && premise_count == 1) {
      if (drawn) model.edges.push_back({premise_of[0], conclusion, relation});
    } else {
      if (drawn) model.chain_nodes.push_back({chain_end, chain_end, relation});
      for (std::size_t p = 0; p < premise_count; ++p) {
        if (drawn) model.edges.push_back({premise_of[p], chain_end, relation});
        if (relation != ChainRelation::entails) continue;
        const Edge pair{premise_of[p], conclusion};
        const std::uint64_t hash = detail::hash_number((std::uint64_t{pair.first} << 32) | pair.second);
        auto same_pair = [&](std::uint32_t entry) { return entailments[entry] == pair; };
        if (entailment_index.find_or_insert(hash, static_cast<std::uint32_t>(entailments.size()), same_pair)) continue;
        entailments.push_back(pair);
        model.entailment_edges.push_back({pair.first, pair.second, ChainRelation::entails});
      }
      if (drawn) model.edges.push_back({chain_end, conclusion, relation});
    }
    if (!drawn) {
      premise_index.resize(mark);  // nothing names the chain afterwards
      continue;
    }
    model.chains.push_back(ModelChain{.id = std::move(stored.id),
                                      .conclusion = conclusion,
                                      .first_premise = static_cast<std::uint32_t>(mark),
                                      .premise_count = static_cast<std::uint32_t>(premise_count),
                                      .relation = relation,
                                      .provenance = std::move(stored.provenance),
                                      .created_at = std::move(stored.created_at),
                                      .topic = std::move(stored.topic),
                                      .attribution = std::move(stored.attribution)});
  }
  chains = {};
  model.depth = entailment_depths(static_cast<std::uint32_t>(model.nodes.size()), entailments);
  return model;
}

std::vector<std::string> GraphModel::premise_ids(const ModelChain& chain) const {
  std::vector<std::string> ids;
  ids.reserve(chain.premise_count);
  for (std::uint32_t node : premises(chain)) ids.push_back(nodes[node].id);
  return ids;
}

std::expected<GraphModel, StoreError> read_graph_model(const GraphStore& store, GraphModelUse use) {
  auto nodes = read_node_lines(store);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto chains = read_chain_lines(store);
  if (!chains) return std::unexpected(std::move(chains.error()));
  return build_graph_model(std::move(nodes->records), std::move(chains->records), use);
}

namespace detail {

// What the kept model was read from: one stamp per file, in kKeptModelFiles' order.
struct KeptFileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const KeptFileStamp&) const = default;
};

inline constexpr std::array<std::string_view, 3> kKeptModelFiles = {kFormatFile, kNodesFile, kChainsFile};
using KeptStamps = std::array<KeptFileStamp, kKeptModelFiles.size()>;

struct KeptGraphModel {
  std::mutex mutex;
  KeptStamps stamps{};
  std::shared_ptr<const GraphModel> model;  // none until a read could be kept
};

std::shared_ptr<KeptGraphModel> new_kept_graph_model() { return std::make_shared<KeptGraphModel>(); }

}  // namespace detail

namespace {

// Times of the file system are only as fine as its clock's tick (up to two seconds on some):
// a file changed this close to a read may be changed again with the same times.
constexpr std::int64_t kUntrustedChangeNs = 2'000'000'000;

detail::KeptStamps kept_model_stamps(const GraphStore& store) {
  detail::KeptStamps stamps{};
  for (std::size_t i = 0; i < detail::kKeptModelFiles.size(); ++i) {
    auto info = platform::file_info(store.file(detail::kKeptModelFiles[i]));
    if (!info) continue;  // missing (or not to be looked at): stamped as absent, so its coming is seen
    stamps[i] = {true, info->device, info->inode, info->size, info->modified_ns, info->changed_ns};
  }
  return stamps;
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool changed_recently(const detail::KeptStamps& stamps, std::int64_t now_ns) {
  return std::ranges::any_of(stamps, [now_ns](const detail::KeptFileStamp& stamp) {
    return stamp.exists && std::max(stamp.modified_ns, stamp.changed_ns) > now_ns - kUntrustedChangeNs;
  });
}

}  // namespace

std::shared_ptr<const GraphModel> current_kept_graph_model(const GraphStore& store) {
  detail::KeptGraphModel& kept = store.kept_model();
  std::lock_guard lock(kept.mutex);
  if (kept.model && kept.stamps == kept_model_stamps(store)) return kept.model;
  return nullptr;
}

std::expected<std::shared_ptr<const GraphModel>, StoreError> read_kept_graph_model(const GraphStore& store) {
  detail::KeptGraphModel& kept = store.kept_model();
  // Held while reading: callers that come meanwhile wait for this read instead of doing their own.
  std::lock_guard lock(kept.mutex);
  const std::int64_t start_ns = wall_clock_ns();
  const detail::KeptStamps before = kept_model_stamps(store);
  if (kept.model && kept.stamps == before) return kept.model;
  kept.model.reset();

  auto model = read_graph_model(store);
  if (!model) return std::unexpected(std::move(model.error()));
  auto shared = std::make_shared<const GraphModel>(std::move(*model));
  // Kept only when no file changed while it was read, and none so recently that a change
  // could go unseen.
  if (kept_model_stamps(store) == before && !changed_recently(before, start_ns)) {
    kept.stamps = before;
    kept.model = shared;
  }
  return shared;
}

}  // namespace corvanel::store::graph
