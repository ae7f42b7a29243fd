#include "app/graph/view_records.h"

#include "app/sessions/lookups.h"
#include "base/json_write.h"
#include "platform/memory_advice.h"
#include "store/file_stamp.h"
#include "store/jsonio.h"
#include "store/review/document.h"
#include "store/review/node_state.h"
#include "store/session/store.h"

#include <algorithm>
#include <mutex>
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

// A proposition's record up to its marks, the part that rests on the map alone: it ends with
// the key "marks", and the record goes on with the marks, "review" and the closing brace.
void graph_node_start(Writer& w, const GraphNode& node) {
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

}  // namespace

// The answer is written in pieces: what rests on the model alone once per model (kept with it
// while it is kept), and per request the marks and review of each proposition, the chats'
// titles, the sources and the layout between them. Every piece is compact text, so joining
// them with the separators the writer would put gives its text byte for byte.
struct GraphViewPieces {
  std::string head;                 // {"nodes":[...],"propositions":[
  std::string node_text;            // each proposition's record up to "marks": (graph_node_start)
  std::vector<std::size_t> node_end;  // where each one ends in node_text
  std::string middle;               // ],"edges":[...] ... "relationCounts":{...}
  std::string tail;                 // ,"nodeSessions":{...},"clusters":{...}
};

namespace {

// The model-only parts of the answer, each appended to `out` (GraphViewPieces).
void write_head_part(std::string& out, const GraphModel& model) {
  Writer w(out, base::JsonLayout::compact);
  out += R"({"nodes":)";
  w.begin_array();
  for (std::size_t i = 0; i < model.nodes.size(); ++i) proposition_node(w, model.nodes[i], model.depth[i]);
  for (const GraphEdge& entry : model.chain_nodes) implication_node(w, model, entry);
  w.end_array();
  out += R"(,"propositions":[)";
}

void write_middle_part(std::string& out, const GraphModel& model) {
  Writer w(out, base::JsonLayout::compact);
  out += R"(],"edges":)";
  w.begin_array();
  for (const GraphEdge& edge : model.edges) relation_edge(w, model, edge);
  w.end_array();
  out += R"(,"logicalEdges":)";
  w.begin_array();
  for (const GraphEdge& edge : model.entailment_edges) plain_edge(w, model, edge);
  w.end_array();
  out += R"(,"impLinks":)";
  w.begin_array();
  for (const ModelChain& chain : model.chains) chain_record(w, model, chain, false);
  w.end_array();
  out += R"(,"chains":)";
  w.begin_array();
  for (const ModelChain& chain : model.chains) chain_record(w, model, chain, true);
  w.end_array();
  out += R"(,"relationCounts":)";
  relation_counts(w, model);
}

void write_tail_part(std::string& out, const GraphModel& model) {
  Writer w(out, base::JsonLayout::compact);
  out += R"(,"nodeSessions":)";
  w.begin_object();
  for (const GraphNode& node : model.nodes) {
    w.key(node.id);
    node_sessions(w, node);
  }
  w.end_object();
  out += R"(,"clusters":)";
  w.begin_object();
  for (const GraphNode& node : model.nodes) {
    if (!node.first_chat) continue;
    w.key(node.id);
    w.string(*node.first_chat);
  }
  w.end_object();
}

std::shared_ptr<const GraphViewPieces> write_view_pieces(const GraphModel& model) {
  auto pieces = std::make_shared<GraphViewPieces>();
  write_head_part(pieces->head, model);
  pieces->node_end.reserve(model.nodes.size());
  for (const GraphNode& node : model.nodes) {
    // The record is left open after its last key: each one starts from the top level.
    Writer w(pieces->node_text, base::JsonLayout::compact);
    graph_node_start(w, node);
    pieces->node_end.push_back(pieces->node_text.size());
  }
  write_middle_part(pieces->middle, model);
  write_tail_part(pieces->tail, model);
  // Kept for as long as the model: what they hold, not the room they grew into.
  for (std::string* text : {&pieces->head, &pieces->node_text, &pieces->middle, &pieces->tail}) text->shrink_to_fit();
  return pieces;
}

// With `pieces` (written from the view's model) the model-only parts are copied from them,
// otherwise written here.
void write_graph_view(std::string& out, const GraphView& view, const GraphViewPieces* pieces) {
  const GraphModel& model = *view.model;
  Writer w(out, base::JsonLayout::compact);  // writes one whole value at a time
  if (pieces) {
    out += pieces->head;
  } else {
    write_head_part(out, model);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    if (i != 0) out.push_back(',');
    if (pieces) {
      out.append(pieces->node_text, start, pieces->node_end[i] - start);
      start = pieces->node_end[i];
      marks_record(w, view.marks[i]);
      out += R"(,"review":)";
      review_fields(w, view.review[i]);
      out.push_back('}');
    } else {
      graph_node_start(w, model.nodes[i]);  // the record stays open in the writer
      marks_record(w, view.marks[i]);
      w.key("review");
      review_fields(w, view.review[i]);
      w.end_object();
    }
  }
  if (pieces) {
    out += pieces->middle;
  } else {
    write_middle_part(out, model);
  }

  // The loaded chats in order of first appearance in the provenance, so that equal maps give
  // equal answers.
  out += R"(,"sessions":)";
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

  out += R"(,"fileSources":)";
  w.begin_object();
  for (const auto& [id, entry] : view.sources) {
    w.key(id);
    w.string(entry.file_path);
  }
  w.end_object();

  if (pieces) {
    out += pieces->tail;
  } else {
    write_tail_part(out, model);
  }
  out += R"(,"positions":)";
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
  out.push_back('}');
}

// More than the length of the answer's model-only parts, escapes allowed for.
std::size_t model_text_size(const GraphModel& model) {
  std::size_t bytes = 0;
  for (const GraphNode& node : model.nodes) {
    bytes += 3 * node.id.size() + 2 * (node.name.size() + node.statement.size()) + 240;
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
  return bytes + bytes / 4;
}

// More than the answer's length: the text is then written into one allocation, never copied to
// a larger one midway (a copy of tens of megabytes, and the fresh pages it touches, cost more
// than the rest of the writing). Reserved pages that are never written cost no memory.
std::size_t reserved_text_size(const GraphView& view, const GraphViewPieces* pieces) {
  std::size_t bytes = 4096;
  if (pieces) {
    bytes += pieces->head.size() + pieces->node_text.size() + pieces->middle.size() + pieces->tail.size();
  } else {
    bytes += model_text_size(*view.model);
  }
  // Each proposition's marks and review, and its sessions' names (escapes allowed for).
  bytes += view.model->nodes.size() * 192;
  for (const auto& [id, title] : view.session_titles) bytes += id.size() + 6 * title.size() + 8;
  for (const auto& [id, entry] : view.sources) bytes += 6 * (id.size() + entry.file_path.size()) + 8;
  if (view.positions) {
    for (const auto& [id, position] : *view.positions) bytes += 6 * id.size() + 64;
  }
  return bytes;
}

}  // namespace

std::expected<GraphModel, Refusal> load_graph_model(const store::graph::GraphStore& graph) {
  auto model = store::graph::read_graph_model(graph);
  if (!model) return std::unexpected(input_not_saved(std::move(model.error())));
  return std::move(*model);
}

class GraphViewKeep {
 public:
  // What one chat's session gave, and the stamp of the file it was read from.
  struct Chat {
    store::FileStamp stamp;
    std::optional<std::string> title;  // none: the session did not load (missing, or newer)
    std::vector<NodeShare> shares;
  };

  std::mutex mutex;
  std::weak_ptr<const GraphModel> model;  // what everything below was derived from
  std::unordered_map<std::string, Chat> chats;
  std::shared_ptr<const GraphViewPieces> pieces;
};

std::shared_ptr<GraphViewKeep> new_graph_view_keep() { return std::make_shared<GraphViewKeep>(); }

namespace {

bool same_object(const std::weak_ptr<const GraphModel>& kept, const std::shared_ptr<const GraphModel>& model) {
  return !kept.owner_before(model) && !model.owner_before(kept);
}

// One chat's share, read now: kept (when `keep` is given) only when the file did not change
// while it was read and had settled before.
GraphViewKeep::Chat read_chat_share(const store::session::ChatStore& chats, std::span<const GraphNode> nodes,
                                    const ChatOfNodes& chat, bool& keepable) {
  GraphViewKeep::Chat share;
  auto path = store::session::record_file_path(chats.dir(), chat.chat_id);
  const std::int64_t start_ns = store::stamp_clock_ns();
  if (path) share.stamp = store::file_stamp(*path);
  auto loaded = chats.load_session(chat.chat_id);
  keepable = path && loaded && store::stamp_holds_settled(*path, share.stamp, start_ns);
  if (!loaded || !*loaded) return share;
  const store::session::SessionRecord& record = **loaded;
  share.title = record.title;
  share.shares = chat_node_shares(nodes, chat, record);
  return share;
}

// The marks of the view's propositions and the titles of their chats, each chat's share taken
// from the keep while its file is the one it was read from.
NodeSessionFold fold_view_sessions(GraphView& view, const store::graph::GraphStore& graph,
                                   const store::session::ChatStore& chats, GraphViewKeep* keep) {
  const std::vector<GraphNode>& nodes = view.model->nodes;
  NodeSessionFold fold = empty_node_session_fold(nodes.size());
  auto take = [&](const ChatOfNodes& chat, const GraphViewKeep::Chat& share) {
    if (share.title) view.session_titles.emplace(chat.chat_id, *share.title);
    add_node_shares(fold, share.shares);
  };
  if (keep == nullptr) {
    for (const ChatOfNodes& chat : chats_of_nodes(nodes)) {
      bool keepable = false;
      take(chat, read_chat_share(chats, nodes, chat, keepable));
    }
    return fold;
  }
  std::lock_guard lock(keep->mutex);
  if (!same_object(keep->model, view.model)) {
    keep->chats.clear();
    keep->pieces.reset();
    keep->model = view.model;
  }
  for (const ChatOfNodes& chat : chats_of_nodes(nodes)) {
    const auto kept = keep->chats.find(std::string(chat.chat_id));
    if (kept != keep->chats.end()) {
      auto path = store::session::record_file_path(chats.dir(), chat.chat_id);
      if (path && store::file_stamp(*path) == kept->second.stamp) {
        take(chat, kept->second);
        continue;
      }
      keep->chats.erase(kept);
    }
    bool keepable = false;
    GraphViewKeep::Chat share = read_chat_share(chats, nodes, chat, keepable);
    take(chat, share);
    if (keepable) keep->chats.emplace(std::string(chat.chat_id), std::move(share));
  }
  // Worth writing apart only for a model that later requests will share.
  if (!keep->pieces && store::graph::current_kept_graph_model(graph) == view.model) {
    keep->pieces = write_view_pieces(*view.model);
  }
  view.pieces = keep->pieces;
  return fold;
}

}  // namespace

std::expected<GraphView, Refusal> load_graph_view(const store::graph::GraphStore& graph,
                                                  const store::session::ChatStore& chats,
                                                  store::review::ReviewStore& review, std::int64_t now_ms,
                                                  GraphViewKeep* keep) {
  auto model = store::graph::read_kept_graph_model(graph);
  if (!model) return std::unexpected(input_not_saved(std::move(model.error())));
  GraphView view{std::move(*model)};
  const std::vector<GraphNode>& nodes = view.model->nodes;
  NodeSessionFold fold = fold_view_sessions(view, graph, chats, keep);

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
  text.reserve(reserved_text_size(view, view.pieces.get()));
  platform::advise_huge_pages(text.data(), text.capacity());
  write_graph_view(text, view, view.pieces.get());
  return text;
}

}  // namespace corvanel::app
