#include "app/graph/view_records.h"

#include "app/sessions/lookups.h"
#include "base/json_write.h"
#include "platform/memory_advice.h"
#include "store/jsonio.h"
#include "store/review/document.h"
#include "store/review/node_state.h"
#include "store/session/store.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace corvanel::app {
namespace {

using store::graph::ModelChain;
using store::graph::GraphEdge;
using store::graph::GraphModel;
using store::graph::GraphNode;
using Writer = base::JsonTextWriter;

void optional_text(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void text_list(Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& text : texts) w.string(text);
  w.end_array();
}

void relation(Writer& w, store::graph::ChainRelation code) {
  w.string(store::graph::chain_relation_name(code));
}

void proposition_node(Writer& w, const GraphNode& node, std::uint32_t depth) {
  w.begin_object();
  w.key("id");
  w.string(node.id);
  w.key("kind");
  w.string("proposition");
  w.key("name");
  w.string(node.name);
  w.key("statement");
  w.string(node.statement);
  w.key("aliases");
  text_list(w, node.aliases);
  w.key("depth");
  w.unsigned_integer(depth);
  w.end_object();
}

// An implication node stands for its chain and shares its id.
void implication_node(Writer& w, const GraphModel& model, const GraphEdge& entry) {
  w.begin_object();
  w.key("id");
  w.string(model.id(entry.from));
  w.key("kind");
  w.string("implication");
  w.key("chainId");
  w.string(model.id(entry.to));
  w.key("relation");
  relation(w, entry.relation);
  w.end_object();
}

void marks_record(Writer& w, const store::session::NodeMarks& marks) {
  w.begin_object();
  w.key("highlights");
  w.begin_object();
  w.key("key");
  w.unsigned_integer(marks.key);
  w.key("exam");
  w.unsigned_integer(marks.exam);
  w.key("confusing");
  w.unsigned_integer(marks.confusing);
  w.end_object();
  w.key("shaky");
  w.boolean(marks.shaky);
  w.end_object();
}

void review_fields(Writer& w, const std::optional<store::review::NodeReviewFields>& review) {
  if (!review) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("strength");
  w.unsigned_integer(review->strength);
  w.key("nextDue");
  w.string(store::review::format_iso_ms(review->due_ms));
  w.end_object();
}

void graph_node(Writer& w, const GraphNode& node, const store::session::NodeMarks& marks,
                const std::optional<store::review::NodeReviewFields>& review) {
  w.begin_object();
  w.key("id");
  w.string(node.id);
  w.key("name");
  w.string(node.name);
  w.key("statement");
  w.string(node.statement);
  w.key("aliases");
  text_list(w, node.aliases);
  w.key("createdAt");
  optional_text(w, node.created_at);
  w.key("birthChat");
  optional_text(w, node.first_chat);
  w.key("discipline");
  optional_text(w, node.discipline);
  w.key("provenance");
  w.begin_array();
  for (const store::graph::ProvenancePoint& point : node.provenance) {
    w.begin_object();
    w.key("chatId");
    w.string(point.chat_id);
    w.key("messageId");
    w.string(point.message_id);
    w.end_object();
  }
  w.end_array();
  w.key("marks");
  marks_record(w, marks);
  w.key("review");
  review_fields(w, review);
  w.end_object();
}

void relation_edge(Writer& w, const GraphModel& model, const GraphEdge& edge) {
  w.begin_object();
  w.key("from");
  w.string(model.id(edge.from));
  w.key("to");
  w.string(model.id(edge.to));
  w.key("relation");
  relation(w, edge.relation);
  w.end_object();
}

void plain_edge(Writer& w, const GraphModel& model, const GraphEdge& edge) {
  w.begin_object();
  w.key("from");
  w.string(model.id(edge.from));
  w.key("to");
  w.string(model.id(edge.to));
  w.end_object();
}

// The chain link, and with `dated` the dated chain, which adds "createdAt" after the conclusion.
void chain_record(Writer& w, const GraphModel& model, const ModelChain& chain, bool dated) {
  w.begin_object();
  w.key("id");
  w.string(chain.id);
  w.key("premises");
  w.begin_array();
  for (std::uint32_t premise : model.premises(chain)) w.string(model.nodes[premise].id);
  w.end_array();
  w.key("conclusion");
  w.string(model.conclusion_id(chain));
  if (dated) {
    w.key("createdAt");
    optional_text(w, chain.created_at);
  }
  w.key("topic");
  optional_text(w, chain.topic);
  w.key("relation");
  relation(w, chain.relation);
  w.key("attribution");
  optional_text(w, chain.attribution);
  w.end_object();
}

void relation_counts(Writer& w, const GraphModel& model) {
  using store::graph::ChainRelation;
  w.begin_object();
  for (ChainRelation code : {ChainRelation::entails, ChainRelation::supports, ChainRelation::contradicts,
                             ChainRelation::responds_to}) {
    w.key(store::graph::chain_relation_name(code));
    w.unsigned_integer(model.relation_counts[static_cast<std::size_t>(code)]);
  }
  w.end_object();
}

// The distinct chats of a node's provenance, in first-seen order.
void node_sessions(Writer& w, const GraphNode& node) {
  w.begin_array();
  for (std::string_view chat : store::review::node_session_ids(node)) w.string(chat);
  w.end_array();
}

void write_graph_view(Writer& w, const GraphView& view) {
  const GraphModel& model = *view.model;
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  for (std::size_t i = 0; i < model.nodes.size(); ++i) proposition_node(w, model.nodes[i], model.depth[i]);
  for (const GraphEdge& entry : model.chain_nodes) implication_node(w, model, entry);
  w.end_array();

  w.key("propositions");
  w.begin_array();
  for (std::size_t i = 0; i < model.nodes.size(); ++i) graph_node(w, model.nodes[i], view.marks[i], view.review[i]);
  w.end_array();

  w.key("edges");
  w.begin_array();
  for (const GraphEdge& edge : model.edges) relation_edge(w, model, edge);
  w.end_array();
  w.key("logicalEdges");
  w.begin_array();
  for (const GraphEdge& edge : model.entailment_edges) plain_edge(w, model, edge);
  w.end_array();
  w.key("impLinks");
  w.begin_array();
  for (const ModelChain& chain : model.chains) chain_record(w, model, chain, false);
  w.end_array();
  w.key("chains");
  w.begin_array();
  for (const ModelChain& chain : model.chains) chain_record(w, model, chain, true);
  w.end_array();
  w.key("relationCounts");
  relation_counts(w, model);

  // The loaded chats in order of first appearance in the provenance, so that equal maps give
  // equal answers.
  w.key("sessions");
  w.begin_object();
  std::unordered_set<std::string_view> named;
  for (const GraphNode& node : model.nodes) {
    for (const store::graph::ProvenancePoint& point : node.provenance) {
      if (!named.insert(point.chat_id).second) continue;
      const auto title = view.session_titles.find(point.chat_id);
      if (title == view.session_titles.end()) continue;
      w.key(point.chat_id);
      w.string(title->second);
    }
  }
  w.end_object();

  w.key("fileSources");
  w.begin_object();
  for (const auto& [id, entry] : view.sources) {
    w.key(id);
    w.string(entry.file_path);
  }
  w.end_object();

  w.key("nodeSessions");
  w.begin_object();
  for (const GraphNode& node : model.nodes) {
    w.key(node.id);
    node_sessions(w, node);
  }
  w.end_object();

  w.key("clusters");
  w.begin_object();
  for (const GraphNode& node : model.nodes) {
    if (!node.first_chat) continue;
    w.key(node.id);
    w.string(*node.first_chat);
  }
  w.end_object();

  w.key("positions");
  if (view.positions) {
    w.begin_object();
    for (const auto& [id, position] : *view.positions) {
      w.key(id);
      w.begin_object();
      w.key("x");
      w.floating(position.x);
      w.key("y");
      w.floating(position.y);
      w.end_object();
    }
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// More than the answer's length: the text is then written into one allocation, never copied to
// a larger one midway (a copy of tens of megabytes, and the fresh pages it touches, cost more
// than the rest of the writing). Reserved pages that are never written cost no memory.
std::size_t reserved_text_size(const GraphView& view) {
  const GraphModel& model = *view.model;
  std::size_t bytes = 4096;
  for (const GraphNode& node : model.nodes) {
    // Both records, the node's sessions and cluster, escapes allowed for.
    bytes += 3 * node.id.size() + 2 * (node.name.size() + node.statement.size()) + 400;
    for (const std::string& alias : node.aliases) bytes += 2 * alias.size() + 8;
    for (const auto& point : node.provenance) bytes += 2 * (point.chat_id.size() + point.message_id.size()) + 64;
  }
  for (const ModelChain& chain : model.chains) {
    bytes += 2 * chain.id.size() + 220;
    bytes += 2 * (model.conclusion_id(chain).size() + chain.topic.value_or("").size() +
                  chain.attribution.value_or("").size());
    for (std::uint32_t premise : model.premises(chain)) bytes += 2 * model.nodes[premise].id.size() + 6;
  }
  for (const GraphEdge& edge : model.edges) bytes += model.id(edge.from).size() + model.id(edge.to).size() + 48;
  for (const GraphEdge& edge : model.entailment_edges) {
    bytes += model.id(edge.from).size() + model.id(edge.to).size() + 24;
  }
  bytes += model.chain_nodes.size() * 96;
  for (const auto& [id, title] : view.session_titles) bytes += id.size() + 2 * title.size() + 8;
  for (const auto& [id, entry] : view.sources) bytes += id.size() + 2 * entry.file_path.size() + 8;
  if (view.positions) {
    for (const auto& [id, position] : *view.positions) bytes += id.size() + 64;
  }
  return bytes + bytes / 4;
}

}  // namespace

std::expected<GraphModel, Refusal> load_graph_model(const store::graph::GraphStore& graph) {
  auto model = store::graph::read_graph_model(graph);
  if (!model) return std::unexpected(input_not_saved(std::move(model.error())));
  return std::move(*model);
}

std::expected<GraphView, Refusal> load_graph_view(const store::graph::GraphStore& graph,
                                                  const store::session::ChatStore& chats,
                                                  store::review::ReviewStore& review, std::int64_t now_ms) {
  auto model = store::graph::read_kept_graph_model(graph);
  if (!model) return std::unexpected(input_not_saved(std::move(model.error())));
  GraphView view{std::move(*model)};
  const std::vector<GraphNode>& nodes = view.model->nodes;
  auto fold = fold_node_sessions(chats, nodes, [&view](std::string_view chat_id, const store::session::SessionRecord& record) {
    view.session_titles.emplace(chat_id, record.title);
  });

  auto doc = store::review::read_review_doc_locked(review);
  if (!doc) return std::unexpected(input_not_saved(std::move(doc.error())));
  const store::review::ReviewContext context{*doc, std::max<std::int64_t>(now_ms, 0), *review.zone};
  view.review.reserve(nodes.size());
  view.marks = std::move(fold.marks);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    view.review.push_back(store::review::node_review_state(context, nodes[i], fold.last_activity[i]));
  }

  auto sources = store::graph::read_sources_doc(graph);
  if (!sources) return std::unexpected(input_not_saved(std::move(sources.error())));
  view.sources = std::move(*sources);

  auto positions = store::read_json_lenient<store::graph::PositionsDoc>(graph.file(store::graph::kPositionsFile));
  if (positions && positions->layout == store::graph::kRadialLayout) view.positions = std::move(positions->positions);
  return view;
}

std::string graph_view_text(const GraphView& view) {
  std::string text;
  text.reserve(reserved_text_size(view));
  platform::advise_huge_pages(text.data(), text.capacity());
  base::JsonTextWriter writer(text, base::JsonLayout::compact);
  write_graph_view(writer, view);
  return text;
}

}  // namespace corvanel::app
