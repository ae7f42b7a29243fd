/*
 * Builds the prompt record for each requested proposition from the knowledge map and the sessions
 * behind it. GraphReviewItems::items reads nodes and chains, builds one model, a name index and a
 * session table, and shares them among the calls to build_review_item. That function finds the
 * node and gathers its chain context and its two flags. The index and the id sets hold views, so
 * the model and the list of ids must outlive them.
 */
#include "app/review/items.h"

#include "agents/steer/prompt_rendering.h"
#include "app/sessions/lookups.h"
#include "store/graph/files.h"
#include "store/session/store.h"
#include "store/subject.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace corvanel::app {
namespace {

using store::graph::ChainRelation;
using store::graph::GraphModel;
using store::graph::GraphNode;
using store::graph::ModelChain;
using store::session::SessionRecord;
using store::session::SessionsById;

// Chains refer to nodes by index, not by id. The end iterator comes from a second call to
// premises, so both calls must give a view of the same storage.
bool review_chain_touches(const GraphModel& graph, const ModelChain& chain, std::uint32_t node) {
  return chain.conclusion == node || std::ranges::find(graph.premises(chain), node) != graph.premises(chain).end();
}

// Compares the group by its number, so a renumbering of the discipline groups has to be matched
// here.
bool humanities_or_social(store::DisciplineGroup group) { return group == 1 || group == 2; }

// Null covers both a session that was not loaded and one without a known subject; callers treat
// the two alike. The pointer refers into `sessions`.
const store::SessionSubject* loaded_subject(const SessionsById& sessions, const std::string& chat_id) {
  const auto found = sessions.find(chat_id);
  return found == sessions.end() ? nullptr : store::session::known_value(found->second.subject);
}

// Every session the node came from is loaded and of general interest.
bool from_general_learning(const GraphNode& node, const SessionsById& sessions) {
  // all_of is true for an empty range, so without this test a node with no provenance would count
  // as general learning.
  if (node.provenance.empty() || sessions.empty()) return false;
  return std::ranges::all_of(node.provenance, [&](const store::graph::ProvenancePoint& point) {
    const store::SessionSubject* subject = loaded_subject(sessions, point.chat_id);
    return subject != nullptr && subject->kind == store::SubjectKind::general;
  });
}

// The topic and the linked names of the node's entailment chains, in chain order; none when
// no entailment touches it.
std::optional<agents::prompts::ReviewChain> chain_context(const GraphModel& graph, std::uint32_t node,
                                                          const NodeNameIndex& names) {
  agents::prompts::ReviewChain context;
  bool any = false;
  std::unordered_set<std::string_view> taken;
  const std::string_view node_id = graph.nodes[node].id;
  // An id is marked as taken before its name is looked up, so one without a name is not tried
  // again and uses up none of the four places.
  auto take = [&](std::string_view id) {
    if (context.linked_names.size() >= kReviewLinkedNames || id == node_id || !taken.insert(id).second) return;
    const auto name = names.find(id);
    if (name != names.end()) context.linked_names.emplace_back(name->second);
  };
  for (const ModelChain& chain : graph.chains) {
    if (chain.relation != ChainRelation::entails || !review_chain_touches(graph, chain, node)) continue;
    any = true;
    // The first topic found wins; later chains can still add names.
    if (!context.topic && chain.topic) context.topic = chain.topic;
    // The conclusion goes before the premises, which matters once the limit cuts the list. For
    // node B in a chain where B and C entail A, the names are A, then C.
    take(graph.conclusion_id(chain));
    for (std::uint32_t premise : graph.premises(chain)) take(graph.nodes[premise].id);
  }
  // A touching chain with no topic and no other names still gives a context, though an empty one;
  // none means that no entailment touches the node.
  if (!any) return std::nullopt;
  return context;
}

}  // namespace

// emplace keeps the first of several nodes with the same id, which is also the one
// build_review_item finds.
NodeNameIndex node_name_index(const GraphModel& graph) {
  NodeNameIndex names;
  names.reserve(graph.nodes.size());
  for (const GraphNode& node : graph.nodes) names.emplace(node.id, node.name);
  return names;
}

bool should_argue(const GraphModel& graph, std::size_t node_index, const SessionsById& sessions) {
  const GraphNode& node = graph.nodes[node_index];
  const auto index = static_cast<std::uint32_t>(node_index);
  // A touching chain of another relation settles the matter alone, before any mark or subject is
  // looked at.
  if (std::ranges::any_of(graph.chains, [&](const ModelChain& chain) {
        return chain.relation != ChainRelation::entails && review_chain_touches(graph, chain, index);
      }))
    return true;
  if (store::session::count_node_outcomes(node, sessions).confusing == 0) return false;
  // The node's own discipline decides, even when the answer is no. Only a missing discipline or
  // one without a group falls through to the sessions.
  if (node.discipline) {
    if (auto group = store::discipline_group_or_none(*node.discipline)) return humanities_or_social(*group);
  }
  // The first point whose session has a known subject decides; earlier points without one are
  // skipped and later ones are not consulted.
  for (const store::graph::ProvenancePoint& point : node.provenance) {
    if (const store::SessionSubject* subject = loaded_subject(sessions, point.chat_id)) {
      return humanities_or_social(store::discipline_group(subject->discipline));
    }
  }
  return false;
}

ReviewSessionItem build_review_item(std::string_view id, const GraphModel& graph, const NodeNameIndex& names,
                                    const SessionsById& sessions) {
  const auto node = std::ranges::find(graph.nodes, id, &GraphNode::id);
  if (node == graph.nodes.end()) return agents::steer::missing_review_item(id);
  ReviewSessionItem item;
  item.id = std::string(id);
  item.name = node->name;
  item.statement = node->statement;
  // The position in graph.nodes is the number that chains use for this node, so the nodes must not
  // be reordered after the model is built.
  const auto index = static_cast<std::uint32_t>(node - graph.nodes.begin());
  item.chain = chain_context(graph, index, names);
  item.in_map = true;
  item.general_learning = from_general_learning(*node, sessions);
  item.argue_it = should_argue(graph, index, sessions);
  return item;
}

GraphReviewItems::GraphReviewItems(std::shared_ptr<const store::graph::GraphStore> graph,
                                   std::shared_ptr<const store::session::ChatStore> chats)
    : graph_(std::move(graph)), chats_(std::move(chats)) {}

std::vector<ReviewSessionItem> GraphReviewItems::items(const std::vector<std::string>& ids) const {
  std::vector<ReviewSessionItem> items;
  items.reserve(ids.size());
  auto nodes = store::graph::read_node_lines(*graph_);
  auto chains = store::graph::read_chain_lines(*graph_);
  // One unreadable file is enough to list every id as missing, because a model needs both nodes
  // and chains.
  if (!nodes || !chains) {
    for (const std::string& id : ids) items.push_back(agents::steer::missing_review_item(id));
    return items;
  }
  const GraphModel graph = store::graph::build_graph_model(std::move(nodes->records), std::move(chains->records));
  const NodeNameIndex names = node_name_index(graph);
  const std::unordered_set<std::string_view> requested(ids.begin(), ids.end());
  // The filter limits loading to sessions of requested nodes. An empty request skips the loading
  // altogether.
  const SessionsById sessions =
      ids.empty() ? SessionsById{}
                  : load_node_sessions(*chats_, graph.nodes, [&](const GraphNode& node) { return requested.contains(node.id); });
  for (const std::string& id : ids) items.push_back(build_review_item(id, graph, names, sessions));
  return items;
}

// The returned function shares ownership of the reader, so it keeps working after the caller drops
// its own pointer.
agents::prompts::ReviewItemResolver review_item_resolver(std::shared_ptr<const GraphReviewItems> items) {
  return [items = std::move(items)](const std::vector<std::string>& ids) { return items->items(ids); };
}

}  // namespace corvanel::app
