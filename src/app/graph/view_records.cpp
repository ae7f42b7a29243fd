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
// them with the separators the writer would put gives its text byte for byte. The pieces of a
// new model are written from those of the model before where its records are the same at the
// same place (a map that grew by appended lines shares nearly all of them).

// Records of one kind written one after another, each one's end in `ends`; with `commas`, a
// comma between each two (the elements of a JSON array).
struct RecordTexts {
  std::string text;
  std::vector<std::size_t> ends;

  std::size_t begin(std::size_t i, bool commas) const { return i == 0 ? 0 : ends[i - 1] + (commas ? 1 : 0); }
};

struct GraphViewPieces {
  RecordTexts proposition_nodes;  // the "nodes" of the propositions
  RecordTexts implication_nodes;  // then those of the drawn chains
  RecordTexts node_starts;        // each proposition's record up to "marks": (graph_node_start), no commas
  RecordTexts edges;
  RecordTexts logical_edges;
  RecordTexts chain_links;   // "impLinks"
  RecordTexts dated_chains;  // "chains"
  std::string tail;          // ,"nodeSessions":{...},"clusters":{...}
};

namespace {

constexpr std::size_t kNoRun = static_cast<std::size_t>(-1);

// Room kept after a piece's text for the records of a few appended lines, so that the next
// model's pieces can take it over and go on writing in place.
void leave_room(std::string& text) {
  const std::size_t room = text.size() + text.size() / 32 + 4096;
  if (text.capacity() <= room + room / 32) return;
  std::string fitted;
  fitted.reserve(room);
  fitted = text;
  text = std::move(fitted);
}

// Writes `count` records into `out`: record i copied from `old` when same(i) (runs of them as
// one copy), else written by write(text, i). When every record of `old` is the same and `take`
// (the same records, held by nobody else) is given, its text is taken over and the new records
// are written after it.
template <class Same, class Write>
void carry_records(RecordTexts& out, bool commas, std::size_t count, const RecordTexts* old, std::size_t old_count,
                   RecordTexts* take, Same&& same, Write&& write) {
  auto write_one = [&](std::size_t i) {
    if (commas && i != 0) out.text.push_back(',');
    write(out.text, i);
    out.ends.push_back(out.text.size());
  };
  if (old && take && old_count <= count) {
    std::size_t k = 0;
    while (k < old_count && same(k)) ++k;
    if (k == old_count) {
      out = std::move(*take);
      out.ends.reserve(count);
      for (std::size_t i = old_count; i < count; ++i) write_one(i);
      leave_room(out.text);
      return;
    }
  }
  out.ends.reserve(count);
  if (old) out.text.reserve(old->text.size() + old->text.size() / 8 + 256);
  std::size_t run = kNoRun;
  auto flush = [&](std::size_t end) {
    if (run == kNoRun) return;
    const std::size_t from = old->begin(run, commas);
    if (commas && run != 0) out.text.push_back(',');
    const std::size_t base = out.text.size();
    out.text.append(old->text, from, old->ends[end - 1] - from);
    for (std::size_t k = run; k < end; ++k) out.ends.push_back(base + (old->ends[k] - from));
    run = kNoRun;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (old && i < old_count && same(i)) {
      if (run == kNoRun) run = i;
      continue;
    }
    flush(i);
    write_one(i);
  }
  flush(count);
  leave_room(out.text);  // kept for as long as the model
}

bool same_node_face(const GraphNode& a, const GraphNode& b) {
  return a.id == b.id && a.name == b.name && a.statement == b.statement && a.aliases == b.aliases;
}

bool same_points(const std::vector<store::graph::ProvenancePoint>& a, const std::vector<store::graph::ProvenancePoint>& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.chat_id == y.chat_id && x.message_id == y.message_id;
  });
}

bool same_node_record(const GraphNode& a, const GraphNode& b) {
  return same_node_face(a, b) && a.created_at == b.created_at && a.first_chat == b.first_chat &&
         a.discipline == b.discipline && same_points(a.provenance, b.provenance);
}

// Two models side by side: the ends of their edges and chains compared by id, or by place
// alone within the leading nodes and chains that have the same ids in both (all of them but the
// new ones, for a map that grew by appended lines).
class ModelPair {
  template <class SameId>
  static std::size_t same_leading(std::size_t a_count, std::size_t b_count, SameId&& same_id) {
    std::size_t n = 0;
    while (n < a_count && n < b_count && same_id(n)) ++n;
    return n;
  }

 public:
  ModelPair(const GraphModel& a, const GraphModel& b)
      : a_(a),
        b_(b),
        nodes_(same_leading(a.nodes.size(), b.nodes.size(),
                            [&](std::size_t i) { return a.nodes[i].id == b.nodes[i].id; })),
        chains_(same_leading(a.chains.size(), b.chains.size(),
                             [&](std::size_t i) { return a.chains[i].id == b.chains[i].id; })) {}

  bool same_end(std::uint32_t x, std::uint32_t y) const {
    const bool chain = (x & store::graph::kChainEnd) != 0;
    if (x == y && (chain ? (x & ~store::graph::kChainEnd) < chains_ : x < nodes_)) return true;
    return a_.id(x) == b_.id(y);
  }

  bool same_edge(const GraphEdge& x, const GraphEdge& y) const {
    return x.relation == y.relation && same_end(x.from, y.from) && same_end(x.to, y.to);
  }

  bool same_chain(const ModelChain& x, const ModelChain& y) const {
    if (x.id != y.id || x.relation != y.relation || x.created_at != y.created_at || x.topic != y.topic ||
        x.attribution != y.attribution || x.premise_count != y.premise_count ||
        !same_end(x.conclusion, y.conclusion)) {
      return false;
    }
    return std::ranges::equal(a_.premises(x), b_.premises(y),
                              [&](std::uint32_t p, std::uint32_t q) { return same_end(p, q); });
  }

 private:
  const GraphModel& a_;
  const GraphModel& b_;
  std::size_t nodes_;   // leading nodes of the same ids
  std::size_t chains_;  // leading chains of the same ids
};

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

// Each record is written by a writer of its own, from the top level.
template <class F>
auto record_writer(F&& f) {
  return [f = std::forward<F>(f)](std::string& text, std::size_t i) {
    Writer w(text, base::JsonLayout::compact);
    f(w, i);
  };
}

// The model-only pieces of `model`, from those of `old_model` (may be null) where the same;
// `take`: the old pieces may be taken apart (nothing else holds them).
std::shared_ptr<GraphViewPieces> write_view_pieces(const GraphModel& model, GraphViewPieces* old, bool take,
                                                   const GraphModel* old_model) {
  if (!old_model) old = nullptr;
  const GraphModel empty;
  const GraphModel& before = old_model ? *old_model : empty;
  auto pieces = std::make_shared<GraphViewPieces>();
  const ModelPair pair(model, before);
  // One list of records: `count` now, `old_count` in the old pieces.
  auto carry = [&](RecordTexts GraphViewPieces::*member, bool commas, std::size_t count, std::size_t old_count,
                   auto&& same, auto&& write) {
    carry_records(pieces.get()->*member, commas, count, old ? &(old->*member) : nullptr, old_count,
                  old && take ? &(old->*member) : nullptr, same, record_writer(write));
  };
  carry(
      &GraphViewPieces::proposition_nodes, true, model.nodes.size(), before.nodes.size(),
      [&](std::size_t i) { return model.depth[i] == before.depth[i] && same_node_face(model.nodes[i], before.nodes[i]); },
      [&](Writer& w, std::size_t i) { proposition_node(w, model.nodes[i], model.depth[i]); });
  carry(
      &GraphViewPieces::implication_nodes, true, model.chain_nodes.size(), before.chain_nodes.size(),
      [&](std::size_t i) { return pair.same_edge(model.chain_nodes[i], before.chain_nodes[i]); },
      [&](Writer& w, std::size_t i) { implication_node(w, model, model.chain_nodes[i]); });
  // The record is left open after its last key.
  carry(
      &GraphViewPieces::node_starts, false, model.nodes.size(), before.nodes.size(),
      [&](std::size_t i) { return same_node_record(model.nodes[i], before.nodes[i]); },
      [&](Writer& w, std::size_t i) { graph_node_start(w, model.nodes[i]); });
  carry(
      &GraphViewPieces::edges, true, model.edges.size(), before.edges.size(),
      [&](std::size_t i) { return pair.same_edge(model.edges[i], before.edges[i]); },
      [&](Writer& w, std::size_t i) { relation_edge(w, model, model.edges[i]); });
  carry(
      &GraphViewPieces::logical_edges, true, model.entailment_edges.size(), before.entailment_edges.size(),
      [&](std::size_t i) { return pair.same_edge(model.entailment_edges[i], before.entailment_edges[i]); },
      [&](Writer& w, std::size_t i) { plain_edge(w, model, model.entailment_edges[i]); });
  std::vector<bool> same_chains(model.chains.size(), false);
  for (std::size_t i = 0; i < model.chains.size() && i < before.chains.size(); ++i) {
    same_chains[i] = pair.same_chain(model.chains[i], before.chains[i]);
  }
  carry(
      &GraphViewPieces::chain_links, true, model.chains.size(), before.chains.size(),
      [&](std::size_t i) { return same_chains[i]; },
      [&](Writer& w, std::size_t i) { chain_record(w, model, model.chains[i], false); });
  carry(
      &GraphViewPieces::dated_chains, true, model.chains.size(), before.chains.size(),
      [&](std::size_t i) { return same_chains[i]; },
      [&](Writer& w, std::size_t i) { chain_record(w, model, model.chains[i], true); });
  write_tail_part(pieces->tail, model);
  pieces->tail.shrink_to_fit();
  return pieces;
}

// The model-only parts of the answer, each appended to `out`, when no pieces were written.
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

// The same parts from the pieces.
void join_head_part(std::string& out, const GraphViewPieces& pieces) {
  out += R"({"nodes":[)";
  out += pieces.proposition_nodes.text;
  if (!pieces.proposition_nodes.text.empty() && !pieces.implication_nodes.text.empty()) out.push_back(',');
  out += pieces.implication_nodes.text;
  out += R"(],"propositions":[)";
}

void join_middle_part(std::string& out, const GraphViewPieces& pieces, const GraphModel& model) {
  out += R"(],"edges":[)";
  out += pieces.edges.text;
  out += R"(],"logicalEdges":[)";
  out += pieces.logical_edges.text;
  out += R"(],"impLinks":[)";
  out += pieces.chain_links.text;
  out += R"(],"chains":[)";
  out += pieces.dated_chains.text;
  out += R"(],"relationCounts":)";
  Writer w(out, base::JsonLayout::compact);
  relation_counts(w, model);
}

// With `pieces` (written from the view's model) the model-only parts are copied from them,
// otherwise written here.
void write_graph_view(std::string& out, const GraphView& view, const GraphViewPieces* pieces) {
  const GraphModel& model = *view.model;
  Writer w(out, base::JsonLayout::compact);  // writes one whole value at a time
  if (pieces) {
    join_head_part(out, *pieces);
  } else {
    write_head_part(out, model);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    if (i != 0) out.push_back(',');
    if (pieces) {
      out.append(pieces->node_starts.text, start, pieces->node_starts.ends[i] - start);
      start = pieces->node_starts.ends[i];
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
    join_middle_part(out, *pieces, model);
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
    for (const RecordTexts* part : {&pieces->proposition_nodes, &pieces->implication_nodes, &pieces->node_starts,
                                    &pieces->edges, &pieces->logical_edges, &pieces->chain_links,
                                    &pieces->dated_chains}) {
      bytes += part->text.size() + 64;
    }
    bytes += pieces->tail.size() + 256;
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
    std::string nodes_key;  // marked_nodes_key of the nodes the shares were derived for
    std::vector<NodeShare> shares;
  };

  std::mutex mutex;
  std::weak_ptr<const GraphModel> model;  // what `chats` was derived from
  // Derived from `model`, or from an earlier one for the nodes of the same key.
  std::unordered_map<std::string, Chat> chats;
  // Written from `pieces_model`, held while they are kept: the next model's pieces are written
  // from these where its records are the same.
  std::shared_ptr<GraphViewPieces> pieces;
  std::shared_ptr<const GraphModel> pieces_model;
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
  if (keepable) share.nodes_key = marked_nodes_key(nodes, chat);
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
  // With a new model (the map changed), a chat's share carries over while the chat names
  // nodes of the same key, at their new places; the chats it no longer names are dropped.
  const bool new_model = !same_object(keep->model, view.model);
  if (new_model) keep->model = view.model;
  std::unordered_map<std::string, GraphViewKeep::Chat> named;
  for (const ChatOfNodes& chat : chats_of_nodes(nodes)) {
    std::string chat_id(chat.chat_id);
    const auto kept = keep->chats.find(chat_id);
    if (kept != keep->chats.end()) {
      GraphViewKeep::Chat& share = kept->second;
      auto path = store::session::record_file_path(chats.dir(), chat.chat_id);
      const bool same_file = path && store::file_stamp(*path) == share.stamp;
      const bool same_nodes = !new_model || (share.shares.size() == chat.nodes.size() &&
                                             share.nodes_key == marked_nodes_key(nodes, chat));
      if (same_file && same_nodes) {
        // One share per node of the chat, in its order.
        if (new_model) {
          for (std::size_t k = 0; k < chat.nodes.size(); ++k) share.shares[k].node = chat.nodes[k];
        }
        take(chat, share);
        named.emplace(std::move(chat_id), std::move(share));
        continue;
      }
    }
    bool keepable = false;
    GraphViewKeep::Chat share = read_chat_share(chats, nodes, chat, keepable);
    take(chat, share);
    if (keepable) named.emplace(std::move(chat_id), std::move(share));
  }
  keep->chats = std::move(named);
  // Worth writing apart only for a model that later requests will share.
  if (keep->pieces_model != view.model && store::graph::current_kept_graph_model(graph) == view.model) {
    // The views that share the old pieces got them from here, under this lock: none holds
    // them when the keep's is the one reference.
    const bool take = keep->pieces.use_count() == 1;
    keep->pieces = write_view_pieces(*view.model, keep->pieces.get(), take, keep->pieces_model.get());
    keep->pieces_model = view.model;
  }
  if (keep->pieces_model == view.model) view.pieces = keep->pieces;
  return fold;
}

}  // namespace

std::expected<GraphView, Refusal> load_graph_view(const store::graph::GraphStore& graph,
                                                  const store::session::ChatStore& chats,
                                                  store::review::ReviewStore& review, std::int64_t now_ms,
                                                  GraphViewKeep* keep) {
  auto model = store::graph::read_kept_graph_model(graph);
  if (!model) return std::unexpected(store_failure(kKnowledgeMapUnread, std::move(model.error())));
  GraphView view{std::move(*model)};
  const std::vector<GraphNode>& nodes = view.model->nodes;
  NodeSessionFold fold = fold_view_sessions(view, graph, chats, keep);

  auto doc = store::review::read_review_doc_locked(review);
  if (!doc) return std::unexpected(store_failure(kReviewStateUnread, std::move(doc.error())));
  const store::review::ReviewContext context{*doc, std::max<std::int64_t>(now_ms, 0), *review.zone};
  view.review.reserve(nodes.size());
  view.marks = std::move(fold.marks);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    view.review.push_back(store::review::node_review_state(context, nodes[i], fold.last_activity[i]));
  }

  auto sources = store::graph::read_sources_doc(graph);
  if (!sources) return std::unexpected(store_failure(kKnowledgeMapUnread, std::move(sources.error())));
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
