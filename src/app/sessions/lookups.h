#pragma once
// Questions about the stores that the agents' code asks without seeing the application's services. Every call
// reads the file again; a read failure is the same as finding nothing and is not logged.
#include "agents/tools/proposition_resolver.h"
#include "store/graph/files.h"
#include "store/graph/store.h"
#include "store/session/node_marks.h"
#include "store/session/store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::graph {
struct GraphModel;
}

namespace corvanel::app {

// The session's title (possibly empty), or nothing when it cannot be read.
std::optional<std::string> lookup_session_title(const store::session::ChatStore& chats, std::string_view chat_id);

// The discipline of the session's subject, or nothing when it has none or cannot be read.
std::optional<std::string> lookup_session_discipline(const store::session::ChatStore& chats,
                                                     std::string_view chat_id);

// A node of the knowledge map as the node-reference resolver sees it.
struct NodeIdentity {
  std::string_view id;
  std::string_view name;
};

// The id of the node that a reference given by the model names, the nodes in map order: the
// reference is trimmed of white space; the first node whose id equals it byte for byte wins,
// else the first whose name equals it with ASCII letters folded (other bytes as they are).
std::optional<std::string> match_node_reference(std::span<const NodeIdentity> nodes, std::string_view reference);

// The node-reference resolver over the map's folded node lines (match_node_reference above);
// nothing when the node lines cannot be read.
std::optional<std::string> lookup_node_name(const store::graph::GraphStore& graph, std::string_view reference);

// The node-reference resolver as the teaching tools take it: lookup_node_name over `graph`,
// which it keeps alive.
agents::tools::PropositionResolverPtr node_reference_resolver(std::shared_ptr<const store::graph::GraphStore> graph);

// The sessions the nodes came from (of each node that `wanted` accepts; null: every node), in
// provenance order, each kept once read. A session that is missing or does not read adds
// nothing and is tried again at its next mention.
store::session::SessionsById load_node_sessions(const store::session::ChatStore& chats,
                                                std::span<const store::graph::GraphNode> nodes,
                                                const std::function<bool(const store::graph::GraphNode&)>& wanted = nullptr);
// The same over any reader of a chat's record (none: missing or unreadable).
using NodeSessionLoader = std::function<std::optional<store::session::SessionRecord>(std::string_view chat_id)>;
store::session::SessionsById load_node_sessions(const NodeSessionLoader& load,
                                                std::span<const store::graph::GraphNode> nodes,
                                                const std::function<bool(const store::graph::GraphNode&)>& wanted = nullptr);

// The marks and the latest sign of difficulty of each node, summed over the sessions its
// provenance names, one per node in order. The sessions are read one at a time and dropped
// (each once, in first-seen order; one that is missing or does not read adds nothing), so a
// large notebook never holds them all; a chat that does not read is tried again at its next
// mention); `each_session` sees every one read.
struct NodeSessionFold {
  std::vector<store::session::NodeMarks> marks;
  std::vector<std::optional<std::int64_t>> last_activity;
};
NodeSessionFold fold_node_sessions(
    const store::session::ChatStore& chats, std::span<const store::graph::GraphNode> nodes,
    const std::function<void(std::string_view chat_id, const store::session::SessionRecord&)>& each_session = nullptr);

// The pieces of that fold, for a caller that keeps each chat's share between reads.
// The chats of the nodes' provenance, each once in first-seen order, with the nodes (by index,
// in order) that name each. Views into the nodes.
struct ChatOfNodes {
  std::string_view chat_id;
  std::vector<std::uint32_t> nodes;
  std::uint32_t mentions = 0;  // the provenance points that name the chat, over all the nodes
};

// Every walk over the chats the nodes' provenance names reads a chat that did not load
// (missing, newer than this build, a failed read) again at each later mention of it: `read`
// runs at most `mentions` times, until it gives a record. `read` answers
// std::expected<std::optional<record>, error> or anything else testable the same way.
template <class Read>
auto read_at_each_mention(std::size_t mentions, Read&& read) -> decltype(read()) {
  auto loaded = read();
  for (std::size_t i = 1; i < mentions && !(loaded && *loaded); ++i) loaded = read();
  return loaded;
}
std::vector<ChatOfNodes> chats_of_nodes(std::span<const store::graph::GraphNode> nodes);
// What one loaded session gives each node of its chat: marks and latest sign of difficulty.
struct NodeShare {
  std::uint32_t node = 0;
  store::session::NodeMarks marks{};
  std::optional<std::int64_t> activity{};
};
std::vector<NodeShare> chat_node_shares(std::span<const store::graph::GraphNode> nodes, const ChatOfNodes& chat,
                                        const store::session::SessionRecord& session);
// What a chat's share rests on besides the session: its nodes' names, aliases and provenance,
// in order, as one text that compares equal only for equal facts (every part length-prefixed).
// A share derived for a key carries over to other nodes of the same key: one per node, in order.
std::string marked_nodes_key(std::span<const store::graph::GraphNode> nodes, const ChatOfNodes& chat);
// Adds a chat's shares into the fold (a fold of nodes.size() entries each).
NodeSessionFold empty_node_session_fold(std::size_t node_count);
void add_node_shares(NodeSessionFold& fold, std::span<const NodeShare> shares);

// What a fold keeps between requests: each chat's share while the chat's file is the one it
// was read from (store::FileStamp: identity, size, modification and change times). A share read
// from a file changed so shortly before that a later change could carry the same times is not
// kept. Holds no model: with a new one (the map changed) a chat's share carries over when the
// chat names nodes of the same names, aliases and provenance, in the same order (kept as text
// beside the share); the others are read again. Safe to use from several threads.
class NodeSessionFoldKeep;
std::shared_ptr<NodeSessionFoldKeep> new_node_session_fold_keep();

// fold_node_sessions over the model's nodes, reading only the chats whose files changed since
// the keep last saw them; always the fold a fresh read gives now. Null keep: every chat read.
NodeSessionFold fold_node_sessions_kept(const store::session::ChatStore& chats,
                                        const std::shared_ptr<const store::graph::GraphModel>& model,
                                        NodeSessionFoldKeep* keep);

}  // namespace corvanel::app
