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
using store::graph::GraphChain;
using store::graph::GraphModel;
using store::graph::GraphNode;
using store::session::SessionRecord;
using store::session::SessionsById;

bool review_chain_touches(const GraphChain& chain, std::string_view id) {
  return chain.conclusion == id || std::ranges::find(chain.premises, id) != chain.premises.end();
}

bool humanities_or_social(store::DisciplineGroup group) { return group == 1 || group == 2; }

const store::SessionSubject* loaded_subject(const SessionsById& sessions, const std::string& chat_id) {
  const auto found = sessions.find(chat_id);
  return found == sessions.end() ? nullptr : store::session::known_value(found->second.subject);
}

// Every session the node came from is loaded and of general interest.
bool from_general_learning(const GraphNode& node, const SessionsById& sessions) {
  if (node.provenance.empty() || sessions.empty()) return false;
  return std::ranges::all_of(node.provenance, [&](const store::graph::ProvenancePoint& point) {
    const store::SessionSubject* subject = loaded_subject(sessions, point.chat_id);
    return subject != nullptr && subject->kind == store::SubjectKind::general;
  });
}

// The topic and the linked names of the node's entailment chains, in chain order; none when
// no entailment touches it.
std::optional<agents::prompts::ReviewChain> chain_context(const GraphNode& node, std::span<const GraphChain> chains,
                                                          const NodeNameIndex& names) {
  agents::prompts::ReviewChain context;
  bool any = false;
  std::unordered_set<std::string_view> taken;
  auto take = [&](const std::string& id) {
    if (context.linked_names.size() >= kReviewLinkedNames || id == node.id || !taken.insert(id).second) return;
    const auto name = names.find(id);
    if (name != names.end()) context.linked_names.emplace_back(name->second);
  };
  for (const GraphChain& chain : chains) {
    if (chain.relation != ChainRelation::entails || !review_chain_touches(chain, node.id)) continue;
    any = true;
    if (!context.topic && chain.topic) context.topic = chain.topic;
    take(chain.conclusion);
    for (const std::string& premise : chain.premises) take(premise);
  }
  if (!any) return std::nullopt;
  return context;
}

}  // namespace

NodeNameIndex node_name_index(const GraphModel& graph) {
  NodeNameIndex names;
  names.reserve(graph.nodes.size());
  for (const GraphNode& node : graph.nodes) names.emplace(node.id, node.name);
  return names;
}

bool should_argue(const GraphNode& node, std::span<const GraphChain> chains, const SessionsById& sessions) {
  if (std::ranges::any_of(chains, [&](const GraphChain& chain) {
        return chain.relation != ChainRelation::entails && review_chain_touches(chain, node.id);
      }))
    return true;
  if (store::session::count_node_outcomes(node, sessions).confusing == 0) return false;
  if (node.discipline) {
    if (auto group = store::discipline_group_or_none(*node.discipline)) return humanities_or_social(*group);
  }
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
  item.chain = chain_context(*node, graph.chains, names);
  item.in_map = true;
  item.general_learning = from_general_learning(*node, sessions);
  item.argue_it = should_argue(*node, graph.chains, sessions);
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
  if (!nodes || !chains) {
    for (const std::string& id : ids) items.push_back(agents::steer::missing_review_item(id));
    return items;
  }
  const GraphModel graph = store::graph::build_graph_model(std::move(nodes->records), std::move(chains->records));
  const NodeNameIndex names = node_name_index(graph);
  const std::unordered_set<std::string_view> requested(ids.begin(), ids.end());
  const SessionsById sessions =
      ids.empty() ? SessionsById{}
                  : load_node_sessions(*chats_, graph.nodes, [&](const GraphNode& node) { return requested.contains(node.id); });
  for (const std::string& id : ids) items.push_back(build_review_item(id, graph, names, sessions));
  return items;
}

agents::prompts::ReviewItemResolver review_item_resolver(std::shared_ptr<const GraphReviewItems> items) {
  return [items = std::move(items)](const std::vector<std::string>& ids) { return items->items(ids); };
}

}  // namespace corvanel::app
