#include "store/graph/model.h"

#include "store/file_stamp.h"
#include "store/graph/flat_index.h"
#include "store/graph/node_ids.h"
#include "store/graph/log_file.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

namespace {

// The model built chain by chain. With `fold`, chains of one signature (the same distinct
// premises, conclusion and relation) are one, as the chain fold of files.h makes them (the
// first line wins, later ones give topic and attribution when none is kept and add their new
// provenance points); here the signature is compared as node indices. A chain that names a
// node the map does not hold is left out, whatever its signature: so is every chain of the
// same signature, which names the same nodes.
class ModelBuilder {
 public:
  ModelBuilder(std::vector<GraphNode> nodes, std::size_t expected_chains, GraphModelUse use, bool fold)
      : drawn_(use == GraphModelUse::whole),
        fold_(fold),
        signature_index_(fold ? expected_chains : 0),
        entailment_index_(2 * expected_chains) {
    model_.nodes = std::move(nodes);
    ids_.emplace(model_.nodes);
    if (drawn_) {
      model_.chains.reserve(expected_chains);
      model_.chain_nodes.reserve(expected_chains);
    }
  }

  // Going on from a whole model this builder's fold made, for the chain lines after its own.
  explicit ModelBuilder(GraphModel model, std::size_t expected_chains)
      : drawn_(true),
        fold_(true),
        signature_index_(model.chains.size() + expected_chains),
        entailment_index_(2 * (model.chains.size() + expected_chains)) {
    model_ = std::move(model);
    ids_.emplace(model_.nodes);
    signatures_.reserve(model_.chains.size() + expected_chains);
    for (const ModelChain& chain : model_.chains) {
      const std::size_t first = sorted_premises_.size();
      const auto premises = model_.premises(chain);
      sorted_premises_.insert(sorted_premises_.end(), premises.begin(), premises.end());
      const Signature signature = sorted_signature(first, chain.conclusion, chain.relation);
      signature_index_.find_or_insert(signature_hash(signature), static_cast<std::uint32_t>(signatures_.size()),
                                      [](std::uint32_t) { return false; });  // the kept chains are distinct
      signatures_.push_back(signature);
    }
    kept_count_ = static_cast<std::uint32_t>(model_.chains.size());
    entailments_.reserve(model_.entailment_edges.size());
    for (const GraphEdge& edge : model_.entailment_edges) {
      const Edge pair{edge.from, edge.to};
      entailment_index_.find_or_insert(entailment_hash(pair), static_cast<std::uint32_t>(entailments_.size()),
                                       [](std::uint32_t) { return false; });  // distinct too
      entailments_.push_back(pair);
    }
  }

  // The chains left out so far because they name a node the map does not hold.
  std::uint64_t left_out() const { return left_out_; }

  // Takes over the chain's texts when it is kept.
  template <class Chain>
  void add(Chain& chain) {
    // The ids' hashes first, so that the lookups' loads from the index overlap.
    constexpr std::size_t kHashed = 8;
    std::array<std::uint64_t, kHashed> hashes{};
    const std::size_t hashed = std::min(chain.premises.size(), kHashed);
    for (std::size_t p = 0; p < hashed; ++p) {
      hashes[p] = detail::hash_text(chain.premises[p]);
      ids_->prefetch(hashes[p]);
    }
    const auto found_conclusion = ids_->find(chain.conclusion);
    if (!found_conclusion) {
      ++left_out_;
      return;
    }
    const std::size_t mark = model_.premise_nodes.size();
    for (std::size_t p = 0; p < chain.premises.size(); ++p) {
      const std::string& premise = chain.premises[p];
      const auto found = p < hashed ? ids_->find(premise, hashes[p]) : ids_->find(premise);
      if (!found) {
        model_.premise_nodes.resize(mark);
        ++left_out_;
        return;
      }
      model_.premise_nodes.push_back(*found);
    }
    const std::uint32_t conclusion = *found_conclusion;
    if (fold_ && folded_into_kept(chain, mark, conclusion)) {
      model_.premise_nodes.resize(mark);
      return;
    }
    keep(chain, mark, conclusion);
  }

  GraphModel finish() && {
    model_.depth = entailment_depths(static_cast<std::uint32_t>(model_.nodes.size()), entailments_);
    // The lists grew chain by chain: what they hold, not what they were given room for.
    model_.premise_nodes.shrink_to_fit();
    model_.edges.shrink_to_fit();
    model_.entailment_edges.shrink_to_fit();
    return std::move(model_);
  }

 private:
  struct Signature {
    std::uint32_t conclusion;
    std::uint32_t first;  // in sorted_premises_
    std::uint32_t count;
    ChainRelation relation;
  };

  // Whether the chain (premises at `mark` of premise_nodes) is one already kept: then what it
  // adds is taken into that one.
  // The signature of the premises at `first` of sorted_premises_ (sorted and made distinct here).
  Signature sorted_signature(std::size_t first, std::uint32_t conclusion, ChainRelation relation) {
    const auto begin = sorted_premises_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, sorted_premises_.end());
    sorted_premises_.erase(std::unique(begin, sorted_premises_.end()), sorted_premises_.end());
    return Signature{conclusion, static_cast<std::uint32_t>(first),
                     static_cast<std::uint32_t>(sorted_premises_.size() - first), relation};
  }

  std::uint64_t signature_hash(const Signature& signature) const {
    std::uint64_t hash =
        detail::hash_number((std::uint64_t{signature.conclusion} << 8) | static_cast<std::uint64_t>(signature.relation));
    for (std::uint32_t i = 0; i < signature.count; ++i) {
      hash = detail::hash_number(hash ^ sorted_premises_[signature.first + i]);
    }
    return hash;
  }

  static std::uint64_t entailment_hash(const Edge& pair) {
    return detail::hash_number((std::uint64_t{pair.first} << 32) | pair.second);
  }

  template <class Chain>
  bool folded_into_kept(Chain& chain, std::size_t mark, std::uint32_t conclusion) {
    const std::size_t first = sorted_premises_.size();
    sorted_premises_.insert(sorted_premises_.end(), model_.premise_nodes.begin() + static_cast<std::ptrdiff_t>(mark),
                            model_.premise_nodes.end());
    const Signature signature = sorted_signature(first, conclusion, chain.relation);
    const std::uint64_t hash = signature_hash(signature);
    auto same_signature = [&](std::uint32_t entry) {
      const Signature& kept = signatures_[entry];
      return kept.conclusion == signature.conclusion && kept.relation == signature.relation &&
             kept.count == signature.count &&
             std::equal(sorted_premises_.begin() + kept.first, sorted_premises_.begin() + kept.first + kept.count,
                        sorted_premises_.begin() + signature.first);
    };
    const auto known =
        signature_index_.find_or_insert(hash, static_cast<std::uint32_t>(signatures_.size()), same_signature);
    if (!known) {
      signatures_.push_back(signature);
      return false;
    }
    sorted_premises_.resize(first);
    if (drawn_) {
      ModelChain& kept = model_.chains[*known];
      if (!kept.topic) kept.topic = std::move(chain.topic);
      if (!kept.attribution) kept.attribution = std::move(chain.attribution);
      detail::add_new_provenance(kept.provenance, chain.provenance);
    }
    return true;
  }

  template <class Chain>
  void keep(Chain& chain, std::size_t mark, std::uint32_t conclusion) {
    const std::size_t premise_count = model_.premise_nodes.size() - mark;
    const ChainRelation relation = chain.relation;
    const std::uint32_t chain_end = kept_count_++ | kChainEnd;
    ++model_.relation_counts[static_cast<std::size_t>(relation)];
    if (relation != ChainRelation::entails && premise_count == 1) {
      if (drawn_) model_.edges.push_back({model_.premise_nodes[mark], conclusion, relation});
    } else {
      if (drawn_) model_.chain_nodes.push_back({chain_end, chain_end, relation});
      for (std::size_t p = mark; p < mark + premise_count; ++p) {
        const std::uint32_t premise = model_.premise_nodes[p];
        if (drawn_) model_.edges.push_back({premise, chain_end, relation});
        if (relation != ChainRelation::entails) continue;
        const Edge pair{premise, conclusion};
        const std::uint64_t hash = entailment_hash(pair);
        auto same_pair = [&](std::uint32_t entry) { return entailments_[entry] == pair; };
        if (entailment_index_.find_or_insert(hash, static_cast<std::uint32_t>(entailments_.size()), same_pair)) {
          continue;
        }
        entailments_.push_back(pair);
        model_.entailment_edges.push_back({pair.first, pair.second, ChainRelation::entails});
      }
      if (drawn_) model_.edges.push_back({chain_end, conclusion, relation});
    }
    if (!drawn_) {
      model_.premise_nodes.resize(mark);  // nothing names the chain afterwards
      return;
    }
    model_.chains.push_back(ModelChain{.id = std::move(chain.id),
                                       .conclusion = conclusion,
                                       .first_premise = static_cast<std::uint32_t>(mark),
                                       .premise_count = static_cast<std::uint32_t>(premise_count),
                                       .relation = relation,
                                       .provenance = std::move(chain.provenance),
                                       .created_at = std::move(chain.created_at),
                                       .topic = std::move(chain.topic),
                                       .attribution = std::move(chain.attribution)});
  }

  GraphModel model_;
  std::optional<NodeIds> ids_;
  bool drawn_;
  bool fold_;
  std::vector<Signature> signatures_;
  std::vector<std::uint32_t> sorted_premises_;
  detail::FlatIndex signature_index_;
  std::uint32_t kept_count_ = 0;
  std::uint64_t left_out_ = 0;
  std::vector<Edge> entailments_;
  detail::FlatIndex entailment_index_;
};

}  // namespace

GraphModel build_graph_model(std::vector<GraphNode> nodes, std::vector<GraphChain> chains, GraphModelUse use) {
  ModelBuilder builder(std::move(nodes), chains.size(), use, false);
  for (GraphChain& chain : chains) {
    GraphChain stored = std::move(chain);  // released as it goes: the stored and kept lists never coexist whole
    builder.add(stored);
  }
  chains = {};
  return std::move(builder).finish();
}

std::vector<std::string> GraphModel::premise_ids(const ModelChain& chain) const {
  std::vector<std::string> ids;
  ids.reserve(chain.premise_count);
  for (std::uint32_t node : premises(chain)) ids.push_back(nodes[node].id);
  return ids;
}

namespace {

// The files a model rests on as one read took them, in kKeptModelFiles' order (none: missing).
using ModelFileTexts = std::array<std::optional<std::string>, 3>;

// format.json (its guard judged first), nodes.jsonl, chains.jsonl: the first that fails to
// read, or a folder of a newer format, refuses, in that order.
std::expected<ModelFileTexts, StoreError> read_model_files(const GraphStore& store) {
  ModelFileTexts texts;
  auto format = read_graph_format_text(store.dir());
  if (!format) return std::unexpected(std::move(format.error()));
  if (auto guard = check_graph_readable_text(store.dir(), *format); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  texts[0] = std::move(*format);
  for (std::size_t i = 1; i < texts.size(); ++i) {
    auto text = read_graph_file_text(store.file(i == 1 ? kNodesFile : kChainsFile));
    if (!text) return std::unexpected(std::move(text.error()));
    texts[i] = std::move(*text);
  }
  return texts;
}

// The model of texts the guard let through; `left_out`: its chains left out for naming a node
// the map does not hold.
GraphModel model_of_texts(const ModelFileTexts& texts, GraphModelUse use, std::uint64_t& left_out) {
  GraphLines<GraphNode> nodes = fold_node_text(texts[1] ? std::string_view(*texts[1]) : std::string_view());
  // The chain lines go straight into the model, folded there by node indices: never held as
  // the chain list of read_chain_lines, with its premises as texts.
  std::optional<ModelBuilder> builder;
  auto reserve = [&](std::size_t count) { builder.emplace(std::move(nodes.records), count, use, true); };
  auto on_line = [&](std::expected<ChainLine, base::JsonError> line, std::string_view) {
    if (line && !line->premises.empty()) builder->add(*line);  // as the chain fold, a line without premises is left out
  };
  if (texts[2]) detail::scan_log_text<ChainLine>(*texts[2], reserve, on_line);
  if (!builder) builder.emplace(std::move(nodes.records), 0, use, true);  // no chain file
  left_out = builder->left_out();
  return std::move(*builder).finish();
}

GraphModel copy_of_model(const GraphModel& model) {
  GraphModel copy;
  copy.nodes = model.nodes;
  copy.chains = model.chains;
  copy.premise_nodes = model.premise_nodes;
  copy.chain_nodes = model.chain_nodes;
  copy.edges = model.edges;
  copy.entailment_edges = model.entailment_edges;
  copy.depth = model.depth;
  copy.relation_counts = model.relation_counts;
  return copy;
}

// The whole model of a node text and a chain text that each continue the texts `kept` was
// built from with more lines (either may be the same): the kept one with those lines folded in,
// as a build of the whole texts would make it. None when that cannot be told: a new node comes
// while a chain was left out for naming a node the map lacked (it may name the new one, and
// would then stand among the chains before the new lines).
std::optional<GraphModel> model_with_more_lines(const GraphModel& kept, std::uint64_t kept_left_out,
                                                std::string_view more_nodes, std::string_view more_chains,
                                                std::uint64_t& left_out) {
  GraphModel model = copy_of_model(kept);
  if (!more_nodes.empty() && fold_more_node_text(model.nodes, more_nodes) && kept_left_out != 0) return std::nullopt;
  std::optional<ModelBuilder> builder;
  auto reserve = [&](std::size_t count) { builder.emplace(std::move(model), count); };
  auto on_line = [&](std::expected<ChainLine, base::JsonError> line, std::string_view) {
    if (line && !line->premises.empty()) builder->add(*line);
  };
  detail::scan_log_text<ChainLine>(more_chains, reserve, on_line);
  left_out = kept_left_out + builder->left_out();
  return std::move(*builder).finish();
}

}  // namespace

std::expected<GraphModel, StoreError> read_graph_model(const GraphStore& store, GraphModelUse use) {
  auto texts = read_model_files(store);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::uint64_t left_out = 0;
  return model_of_texts(*texts, use, left_out);
}

namespace detail {

// What the kept model was read from: one stamp per file, in kKeptModelFiles' order.
inline constexpr std::array<std::string_view, 3> kKeptModelFiles = {kFormatFile, kNodesFile, kChainsFile};
using KeptStamps = std::array<FileStamp, kKeptModelFiles.size()>;

// A file's text as a model was built from it: told from another by length and digest.
struct TextSign {
  bool exists = false;
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
  bool operator==(const TextSign&) const = default;
};

// A text that holds the signed one and maybe lines after it: what follows it (empty for the
// same text); none otherwise. A signed text whose last line was not ended (an append
// interrupted) is never continued: an append ends that line first.
std::optional<std::string_view> text_after(const TextSign& sign, const std::optional<std::string>& text,
                                           bool ended) {
  if (!sign.exists) return text ? std::optional<std::string_view>(*text) : std::string_view();
  if (!text || text->size() < sign.size || !ended) return std::nullopt;
  const std::string_view head(text->data(), sign.size);
  if (text_digest(head) != sign.digest) return std::nullopt;
  return std::string_view(*text).substr(sign.size);
}
using KeptSigns = std::array<TextSign, kKeptModelFiles.size()>;

// At most one model is held: the whole one answers the propositions' users too, so keeping it
// drops a propositions model, and a propositions model is kept only when the whole one is stale.
// The model is kept with the signs of the texts it was built from; the files' stamps then say
// it is current without a read once they are trusted (they had settled before the read and did
// not move during it). Until then, or once they move, a use reads the files and compares their
// texts with the signs: the same texts (a file touched, or written again with the same bytes)
// keep the same model object, so that what its users derived from it carries over.
struct KeptGraphModel {
  std::mutex mutex;
  KeptStamps stamps{};
  bool stamps_trusted = false;
  KeptSigns signs{};
  std::array<bool, kKeptModelFiles.size()> ended{};  // whether each signed text ends with a line feed
  std::uint64_t left_out = 0;  // the model's chains left out for naming a node it lacks
  std::shared_ptr<const GraphModel> model;  // none until a read succeeded
  GraphModelUse use = GraphModelUse::whole;  // what `model` holds
};

std::shared_ptr<KeptGraphModel> new_kept_graph_model() { return std::make_shared<KeptGraphModel>(); }

}  // namespace detail

namespace {

detail::KeptStamps kept_model_stamps(const GraphStore& store) {
  detail::KeptStamps stamps{};
  for (std::size_t i = 0; i < detail::kKeptModelFiles.size(); ++i) {
    stamps[i] = file_stamp(store.file(detail::kKeptModelFiles[i]));
  }
  return stamps;
}

bool stamps_settled(const detail::KeptStamps& stamps, std::int64_t start_ns) {
  return std::ranges::all_of(stamps, [start_ns](const FileStamp& stamp) { return stamp_settled(stamp, start_ns); });
}

detail::KeptSigns text_signs(const ModelFileTexts& texts) {
  detail::KeptSigns signs{};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i]) signs[i] = {true, texts[i]->size(), text_digest(*texts[i])};
  }
  return signs;
}

// The kept whole model with the lines the texts read now add to its node and chain texts (as
// the writers' appends do), only those lines parsed; none when the texts do not merely add lines.
std::optional<GraphModel> kept_model_with_more_lines(const detail::KeptGraphModel& kept, const ModelFileTexts& texts,
                                                     const detail::KeptSigns& signs, std::uint64_t& left_out) {
  if (!kept.model || kept.use != GraphModelUse::whole || signs[0] != kept.signs[0]) return std::nullopt;
  const auto more_nodes = detail::text_after(kept.signs[1], texts[1], kept.ended[1]);
  const auto more_chains = detail::text_after(kept.signs[2], texts[2], kept.ended[2]);
  if (!more_nodes || !more_chains) return std::nullopt;
  return model_with_more_lines(*kept.model, kept.left_out, *more_nodes, *more_chains, left_out);
}

}  // namespace

std::shared_ptr<const GraphModel> current_kept_graph_model(const GraphStore& store) {
  detail::KeptGraphModel& kept = store.kept_model();
  std::lock_guard lock(kept.mutex);
  if (kept.model && kept.use == GraphModelUse::whole && kept.stamps == kept_model_stamps(store)) return kept.model;
  return nullptr;
}

std::expected<std::shared_ptr<const GraphModel>, StoreError> read_kept_graph_model(const GraphStore& store,
                                                                                   GraphModelUse use) {
  detail::KeptGraphModel& kept = store.kept_model();
  // Held while reading: callers that come meanwhile wait for this read instead of doing their own.
  std::lock_guard lock(kept.mutex);
  const std::int64_t start_ns = stamp_clock_ns();
  const detail::KeptStamps before = kept_model_stamps(store);
  // A whole model serves every use; a propositions model only its own.
  const bool serves = kept.model && (kept.use == GraphModelUse::whole || kept.use == use);
  if (serves && kept.stamps_trusted && kept.stamps == before) return kept.model;

  auto texts = read_model_files(store);
  if (!texts) {
    kept.model.reset();
    return std::unexpected(std::move(texts.error()));
  }
  // Trusted later only when no file changed while it was read, and none so recently that a
  // change could go unseen.
  const bool trusted = kept_model_stamps(store) == before && stamps_settled(before, start_ns);
  detail::KeptSigns signs = text_signs(*texts);
  if (!serves || signs != kept.signs) {
    std::uint64_t left_out = 0;
    auto more = kept_model_with_more_lines(kept, *texts, signs, left_out);
    if (more) {
      kept.model = std::make_shared<const GraphModel>(std::move(*more));
      kept.use = GraphModelUse::whole;
    } else {
      kept.model.reset();  // freed before the new one is built, when nothing else holds it
      kept.model = std::make_shared<const GraphModel>(model_of_texts(*texts, use, left_out));
      kept.use = use;
    }
    kept.signs = signs;
    kept.left_out = left_out;
    for (std::size_t i = 0; i < texts->size(); ++i) {
      const auto& text = (*texts)[i];
      kept.ended[i] = !text || text->empty() || text->back() == '\n';
    }
  }
  kept.stamps = before;
  kept.stamps_trusted = trusted;
  return kept.model;
}

}  // namespace corvanel::store::graph
