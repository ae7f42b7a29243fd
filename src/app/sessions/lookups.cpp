/*
 * Answers questions about stored chats and the knowledge map, and folds what the chats say about
 * each node into per-node totals. The fold groups the nodes by chat, reads one chat at a time,
 * derives that chat's shares and adds them by node index. The kept variant stores those shares
 * under a mutex and reuses one while the stamp of the chat's file is unchanged. When the map's
 * model changes, the kept shares must first be matched to the new node indices, and only then are
 * the stamps compared.
 */
#include "app/sessions/lookups.h"

#include "store/file_stamp.h"
#include "store/graph/files.h"
#include "store/graph/model.h"
#include "store/review/node_state.h"

#include "base/unicode.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvanel::app {

std::optional<std::string> lookup_session_title(const store::session::ChatStore& chats, std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  // The outer test catches a failed read, the inner one a chat without a record; both give
  // nothing.
  if (!loaded || !*loaded) return std::nullopt;
  return std::move((*loaded)->title);
}

std::optional<std::string> lookup_session_discipline(const store::session::ChatStore& chats,
                                                     std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  auto* subject = store::session::known_value((*loaded)->subject);
  if (subject == nullptr) return std::nullopt;
  return std::move(subject->discipline);
}

namespace {

// Equal when ASCII letters A to Z are folded to a to z; every other byte compares as it is.
bool equal_folding_ascii_letters(std::string_view a, std::string_view b) {
  // 'A' is 65, and 65 + 32 is 97, 'a'. The bytes of a non-ASCII letter lie outside the range and
  // stay as they are, so accented capitals do not match their small forms.
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

std::optional<std::string> match_node_reference(std::span<const NodeIdentity> nodes, std::string_view reference) {
  reference = base::trim(reference);
  // The ids are searched to the end before any name is looked at. With nodes (id "n1", name "N2")
  // and (id "n2", name "Limits"), the reference "n2" gives the second node, although the first
  // one's name also matches after folding.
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
  // The identities are views into the records in `nodes`, which therefore has to outlive the
  // match. The answer is the node's id in a string of its own.
  for (const auto& node : nodes->records) identities.push_back({node.id, node.name});
  return match_node_reference(identities, reference);
}

namespace {

class GraphNodeReferenceResolver final : public agents::tools::PropositionResolver {
 public:
  explicit GraphNodeReferenceResolver(std::shared_ptr<const store::graph::GraphStore> graph) : graph_(std::move(graph)) {}
  std::optional<std::string> resolve(std::string_view id) const override { return lookup_node_name(*graph_, id); }

 private:
  std::shared_ptr<const store::graph::GraphStore> graph_;
};

}  // namespace

agents::tools::PropositionResolverPtr node_reference_resolver(std::shared_ptr<const store::graph::GraphStore> graph) {
  return std::make_shared<GraphNodeReferenceResolver>(std::move(graph));
}

store::session::SessionsById load_node_sessions(const NodeSessionLoader& load,
                                                std::span<const store::graph::GraphNode> nodes,
                                                const std::function<bool(const store::graph::GraphNode&)>& wanted) {
  store::session::SessionsById sessions;
  for (const store::graph::GraphNode& node : nodes) {
    // An empty function tests false and so accepts every node; calling it would throw
    // std::bad_function_call.
    if (wanted && !wanted(node)) continue;
    for (const store::graph::ProvenancePoint& point : node.provenance) {
      // A chat that did not read is asked again at its next mention: one failed read must
      // not hide it for the rest of the walk.
      if (sessions.contains(point.chat_id)) continue;
      if (auto loaded = load(point.chat_id)) sessions.emplace(point.chat_id, std::move(*loaded));
    }
  }
  return sessions;
}

store::session::SessionsById load_node_sessions(const store::session::ChatStore& chats,
                                                std::span<const store::graph::GraphNode> nodes,
                                                const std::function<bool(const store::graph::GraphNode&)>& wanted) {
  // Folds a failed read and a missing record into one empty answer, the form the other overload
  // expects. Capturing the store by reference is enough, since the loader is used only during this
  // call.
  const NodeSessionLoader load = [&chats](std::string_view chat_id) -> std::optional<store::session::SessionRecord> {
    auto loaded = chats.load_session(chat_id);
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
  };
  return load_node_sessions(load, nodes, wanted);
}

std::vector<ChatOfNodes> chats_of_nodes(std::span<const store::graph::GraphNode> nodes) {
  std::vector<ChatOfNodes> chats;
  // Maps a chat id to its index in `chats`. An index stays right when push_back moves the
  // elements, which a pointer would not. The keys are views, so the ids must outlive this map.
  std::unordered_map<std::string_view, std::size_t> place;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const std::string_view chat_id : store::review::node_session_ids(nodes[i])) {
      auto [entry, added] = place.try_emplace(chat_id, chats.size());
      if (added) chats.push_back({chat_id, {}});
      chats[entry->second].nodes.push_back(static_cast<std::uint32_t>(i));
    }
    // Runs after the node's chats have been entered, so that find can see them. Points are counted
    // here, not nodes: two points of node 0 and one of node 1 naming the same chat make 3
    // mentions.
    for (const store::graph::ProvenancePoint& point : nodes[i].provenance) {
      if (const auto entry = place.find(point.chat_id); entry != place.end()) ++chats[entry->second].mentions;
    }
  }
  return chats;
}

std::vector<NodeShare> chat_node_shares(std::span<const store::graph::GraphNode> nodes, const ChatOfNodes& chat,
                                        const store::session::SessionRecord& session) {
  std::vector<NodeShare> shares;
  shares.reserve(chat.nodes.size());
  // What of the session can mark a node is found once, not again for each of its nodes.
  store::session::SessionMarkSources sources;
  store::session::collect_session_mark_sources(session, sources);
  for (const std::uint32_t i : chat.nodes) {
    shares.push_back({i, store::session::count_node_outcomes(nodes[i], session, sources),
                      store::session::last_node_activity(nodes[i], session, sources)});
  }
  return shares;
}

NodeSessionFold empty_node_session_fold(std::size_t node_count) {
  return {.marks = std::vector<store::session::NodeMarks>(node_count),
          .last_activity = std::vector<std::optional<std::int64_t>>(node_count)};
}

// Adds to what the fold already holds: counts are summed, shaky stays set once any share sets it,
// and the latest activity wins. Activities 100 and then 50 leave 100, and a share without one
// leaves the entry alone. Node indices are not checked, so the fold must be sized for the same
// nodes the shares were made from.
void add_node_shares(NodeSessionFold& fold, std::span<const NodeShare> shares) {
  for (const NodeShare& share : shares) {
    auto& total = fold.marks[share.node];
    total.key += share.marks.key;
    total.exam += share.marks.exam;
    total.confusing += share.marks.confusing;
    total.shaky = total.shaky || share.marks.shaky;
    if (share.activity) {
      auto& latest = fold.last_activity[share.node];
      latest = latest ? std::max(*latest, *share.activity) : *share.activity;
    }
  }
}

NodeSessionFold fold_node_sessions(
    const store::session::ChatStore& chats, std::span<const store::graph::GraphNode> nodes,
    const std::function<void(std::string_view chat_id, const store::session::SessionRecord&)>& each_session) {
  NodeSessionFold fold = empty_node_session_fold(nodes.size());
  for (const ChatOfNodes& chat : chats_of_nodes(nodes)) {
    // Tries a failing chat as often as the nodes mention it, as a walk point by point would.
    // `loaded` ends with each turn of the loop, so one record is held at a time.
    auto loaded = read_at_each_mention(chat.mentions, [&] { return chats.load_session(chat.chat_id); });
    if (!loaded || !*loaded) continue;
    const store::session::SessionRecord& record = **loaded;
    if (each_session) each_session(chat.chat_id, record);
    add_node_shares(fold, chat_node_shares(nodes, chat, record));
  }
  return fold;
}


// The state behind the kept fold. `chats` and `shares` run in parallel, index by index, and are
// rebuilt together when the model changes; `mutex` guards all of it.
class NodeSessionFoldKeep {
 public:
  struct Share {
    // A copy, not a view: the model that the views in `chats` point into may be gone by the time
    // this share is matched to a new one.
    std::string chat_id;
    store::FileStamp stamp;
    std::string nodes_key;  // marked_nodes_key of the nodes it was derived for
    std::vector<NodeShare> shares;
  };
  std::mutex mutex;
  // Weak, so that keeping the shares does not keep an old map in memory. The views in `chats` may
  // be read only after this has been found to be the caller's model.
  std::weak_ptr<const store::graph::GraphModel> model;  // what `chats` was derived from
  std::vector<ChatOfNodes> chats;                         // views into the model's nodes
  std::vector<std::optional<Share>> shares;               // one per chat, none until kept
};

std::shared_ptr<NodeSessionFoldKeep> new_node_session_fold_keep() { return std::make_shared<NodeSessionFoldKeep>(); }

std::string marked_nodes_key(std::span<const store::graph::GraphNode> nodes, const ChatOfNodes& chat) {
  // Sized first and written without a temporary per number: every chat's key is made again
  // whenever the map changes.
  constexpr std::size_t kNumberRoom = 21;
  std::size_t bytes = 0;
  for (const std::uint32_t i : chat.nodes) {
    const store::graph::GraphNode& node = nodes[i];
    // Three numbers for each node: the length of its name, the count of aliases and the count of
    // provenance points.
    bytes += node.name.size() + 3 * kNumberRoom;
    for (const std::string& alias : node.aliases) bytes += alias.size() + kNumberRoom;
    for (const store::graph::ProvenancePoint& point : node.provenance) {
      bytes += point.chat_id.size() + point.message_id.size() + 2 * kNumberRoom;
    }
  }
  std::string key;
  key.reserve(bytes);
  auto number = [&key](std::size_t value, char end) {
    char digits[kNumberRoom];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    key.append(digits, written.ptr);
    key.push_back(end);
  };
  auto put = [&](std::string_view text) {
    number(text.size(), ':');
    key += text;
  };
  // A node named "ab" with the alias "c" and one point ("s1", "m1") gives "2:ab1;1:c1;2:s12:m1".
  // The lengths and counts keep text from sliding between neighbouring parts. Node indices are
  // left out, so a node that only moved in the map keeps its key.
  for (const std::uint32_t i : chat.nodes) {
    const store::graph::GraphNode& node = nodes[i];
    put(node.name);
    number(node.aliases.size(), ';');
    for (const std::string& alias : node.aliases) put(alias);
    number(node.provenance.size(), ';');
    for (const store::graph::ProvenancePoint& point : node.provenance) {
      put(point.chat_id);
      put(point.message_id);
    }
  }
  return key;
}

namespace {

bool same_fold_model(const std::weak_ptr<const store::graph::GraphModel>& kept,
                     const std::shared_ptr<const store::graph::GraphModel>& model) {
  // Compares owners, which works even when the kept model has been destroyed. The weak pointer
  // holds on to the control block, so a new model cannot pass for the old one by reusing its
  // address. A keep not yet used has no owner and differs from any owned model.
  return !kept.owner_before(model) && !model.owner_before(kept);
}

// One chat's share read now; `keepable` when the file did not change while it was read and had
// settled before (a missing file too: its coming changes its stamp).
NodeSessionFoldKeep::Share read_fold_share(const store::session::ChatStore& chats,
                                           std::span<const store::graph::GraphNode> nodes, const ChatOfNodes& chat,
                                           bool& keepable) {
  NodeSessionFoldKeep::Share share;
  share.chat_id = chat.chat_id;
  auto path = store::session::record_file_path(chats.dir(), chat.chat_id);
  std::int64_t start_ns = 0;
  auto loaded = read_at_each_mention(chat.mentions, [&] {
    // Clock and stamp are taken before the load and again at each retry, so they belong to the
    // read whose result is used. A stamp taken after the load could describe newer content than
    // was read.
    start_ns = store::stamp_clock_ns();
    if (path) share.stamp = store::file_stamp(*path);
    return chats.load_session(chat.chat_id);
  });
  keepable = path && loaded && store::stamp_holds_settled(*path, share.stamp, start_ns);
  if (keepable) share.nodes_key = marked_nodes_key(nodes, chat);
  // Without a record the list stays empty. Such a share can still be kept, and then spares reading
  // a missing file again while the stamp and the model stay the same.
  if (loaded && *loaded) share.shares = chat_node_shares(nodes, chat, **loaded);
  return share;
}

// A new model: each kept share whose chat names nodes of the same facts, in the same order,
// is carried over to the new node indices; the others are read again.
void rekey_fold_keep(NodeSessionFoldKeep& keep, const std::shared_ptr<const store::graph::GraphModel>& model) {
  std::unordered_map<std::string, NodeSessionFoldKeep::Share> kept;
  kept.reserve(keep.shares.size());
  for (std::optional<NodeSessionFoldKeep::Share>& share : keep.shares) {
    if (share) {
      // Copied out first, because the share that holds the id is itself moved in the same call.
      std::string chat_id = share->chat_id;
      kept.emplace(std::move(chat_id), std::move(*share));
    }
  }
  keep.model = model;
  // From here on the old views are gone; the old shares live on in `kept` under their own ids. The
  // slots are then sized to the new chats and start empty.
  keep.chats = chats_of_nodes(model->nodes);
  keep.shares.assign(keep.chats.size(), std::nullopt);
  for (std::size_t i = 0; i < keep.chats.size(); ++i) {
    const ChatOfNodes& chat = keep.chats[i];
    const auto found = kept.find(std::string(chat.chat_id));
    // chat_node_shares gives one share per node of the chat, in its order.
    if (found == kept.end() || found->second.shares.size() != chat.nodes.size()) continue;
    // Only the facts of the nodes are compared here. Whether the chat's file is still the same is
    // left to the stamp check in the fold.
    if (found->second.nodes_key != marked_nodes_key(model->nodes, chat)) continue;
    // The key holds no indices, so they are rewritten by position: if a node put in front turns
    // the chat's nodes {2, 5} into {3, 6}, the shares for 2 and 5 now go to 3 and 6.
    for (std::size_t k = 0; k < chat.nodes.size(); ++k) found->second.shares[k].node = chat.nodes[k];
    keep.shares[i] = std::move(found->second);
  }
}

}  // namespace

NodeSessionFold fold_node_sessions_kept(const store::session::ChatStore& chats,
                                        const std::shared_ptr<const store::graph::GraphModel>& model,
                                        NodeSessionFoldKeep* keep) {
  const std::span<const store::graph::GraphNode> nodes = model->nodes;
  if (keep == nullptr) return fold_node_sessions(chats, nodes);
  NodeSessionFold fold = empty_node_session_fold(nodes.size());
  // Held to the end, file reads included, so callers sharing a keep take turns and a second one
  // finds the shares the first has stored.
  std::lock_guard lock(keep->mutex);
  if (!same_fold_model(keep->model, model)) rekey_fold_keep(*keep, model);
  for (std::size_t i = 0; i < keep->chats.size(); ++i) {
    const ChatOfNodes& chat = keep->chats[i];
    std::optional<NodeSessionFoldKeep::Share>& kept = keep->shares[i];
    if (kept) {
      auto path = store::session::record_file_path(chats.dir(), chat.chat_id);
      if (path && store::file_stamp(*path) == kept->stamp) {
        add_node_shares(fold, kept->shares);
        continue;
      }
      // Emptied before the new read. If that read turns out not to be keepable, the slot stays
      // empty and the next call reads the chat again.
      kept.reset();
    }
    bool keepable = false;
    NodeSessionFoldKeep::Share share = read_fold_share(chats, nodes, chat, keepable);
    add_node_shares(fold, share.shares);
    // Comes after the shares were added to the fold, since the move empties them. A share that is
    // not keepable still counts in this answer.
    if (keepable) kept = std::move(share);
  }
  return fold;
}
}  // namespace corvanel::app
