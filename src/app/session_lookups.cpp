/*
 * Answers small questions from the chat store and the graph store: a chat's title or discipline,
 * the id of the node a reference points at, and the sessions that a set of nodes cites. The
 * single-value lookups give an empty optional both when a read fails and when nothing is found, so
 * callers cannot tell the two apart. The resolver wraps lookup_node_name, which reads the node
 * lines anew on each call and hands them to match_node_reference.
 */
#include "app/session_lookups.h"

#include "store/graph/files.h"

#include "base/unicode.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvanel::app {

std::optional<std::string> lookup_session_title(const store::session::ChatStore& chats, std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  return std::move((*loaded)->title);
}

std::optional<std::string> lookup_session_discipline(const store::session::ChatStore& chats,
                                                     std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  // A null here covers a subject without a known value; it ends in the same empty answer as a chat
  // that did not load.
  auto* subject = store::session::known_value((*loaded)->subject);
  if (subject == nullptr) return std::nullopt;
  return std::move(subject->discipline);
}

namespace {

// Equal when ASCII letters A to Z are folded to a to z; every other byte compares as it is.
bool equal_folding_ascii_letters(std::string_view a, std::string_view b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

std::optional<std::string> match_node_reference(std::span<const NodeIdentity> nodes, std::string_view reference) {
  reference = base::trim(reference);
  // Ids are tried over the whole list before names, so an exact id wins even over an earlier node
  // bearing that name. With nodes {id n1, name N2} and {id n2, name X}, "n2" gives n2, while "N2"
  // matches no id and gives n1.
  for (const auto& node : nodes) {
    if (node.id == reference) return std::string(node.id);
  }
  for (const auto& node : nodes) {
    if (equal_folding_ascii_letters(node.name, reference)) return std::string(node.id);
  }
  return std::nullopt;
}

std::optional<std::string> lookup_node_name(const store::graph::GraphStore& graph, std::string_view reference) {
  auto nodes = store::graph::read_node_lines(graph);
  if (!nodes) return std::nullopt;
  std::vector<NodeIdentity> identities;
  identities.reserve(nodes->records.size());
  for (const auto& node : nodes->records) identities.push_back({node.id, node.name});
  return match_node_reference(identities, reference);
}

namespace {

class GraphNodeReferenceResolver final : public agents::tools::PropositionResolver {
 public:
  explicit GraphNodeReferenceResolver(std::shared_ptr<const store::graph::GraphStore> graph) : graph_(std::move(graph)) {}
  std::optional<std::string> resolve(std::string_view id) const override { return lookup_node_name(*graph_, id); }

 private:
  // Shared ownership keeps the graph store alive for as long as the resolver exists.
  std::shared_ptr<const store::graph::GraphStore> graph_;
};

}  // namespace

agents::tools::PropositionResolverPtr node_reference_resolver(std::shared_ptr<const store::graph::GraphStore> graph) {
  return std::make_shared<GraphNodeReferenceResolver>(std::move(graph));
}

store::session::SessionsById load_node_sessions(const store::session::ChatStore& chats,
                                                std::span<const store::graph::GraphNode> nodes,
                                                const std::function<bool(const store::graph::GraphNode&)>& wanted) {
  store::session::SessionsById sessions;
  std::unordered_set<std::string_view> tried;  // a chat that did not read is not asked again
  for (const store::graph::GraphNode& node : nodes) {
    // An empty `wanted` lets every node through.
    if (wanted && !wanted(node)) continue;
    for (const store::graph::ProvenancePoint& point : node.provenance) {
      // Marking comes before the load, so a chat cited by several nodes is read once, whether or
      // not it loads.
      if (!tried.insert(point.chat_id).second) continue;
      auto loaded = chats.load_session(point.chat_id);
      if (loaded && *loaded) sessions.emplace(point.chat_id, std::move(**loaded));
    }
  }
  return sessions;
}

}  // namespace corvanel::app
