#pragma once
// The whole knowledge map as the learner's notebook: every fact grouped by discipline and by the
// session or notes file it came from, with the chains that conclude in it, then the sessions and
// notes the facts came from. One gathering of the map and of the sessions it names serves the
// Markdown notebook (here) and the JSON document (notebook/document_layout.h). Gathering is
// blocking file work; everything after it is pure.
#include "notebook/source.h"
#include "store/graph/files.h"
#include "store/graph/node_ids.h"
#include "store/session/record.h"
#include "store/store_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::notebook {

// The facts and chains in file order and the origin of every home the facts name that could be
// read. Chains keep premises that are no fact: their lines name such a premise by its id.
struct NotebookKnowledge {
  std::vector<store::graph::GraphNode> facts;
  std::vector<store::graph::GraphChain> chains;
  NotebookOriginMap origins;
};

// Chat id to its loaded record.
using NotebookSessions = std::unordered_map<std::string, store::session::SessionRecord>;

// Reads the facts, the chains and the sources document, keeps with a discipline filter only the
// matching facts ("unsorted": those without a discipline key; otherwise the key byte for byte)
// and the chains wholly among them, then loads each fact's home session once for its origin (an
// absent, newer or unreadable session is left out). With `loaded`, the other sessions the
// facts' provenance names (not imported notes) are loaded too, and every loaded record is moved
// into it, for the document's passages. The chains are read on a thread of their own and the
// sessions a few at once. Fails with the StoreError of a map file that does not read.
std::expected<NotebookKnowledge, store::StoreError> gather_notebook_knowledge(
    const store::graph::GraphStore& graph, const store::session::ChatStore& chats,
    const std::optional<std::string>& discipline, NotebookSessions* loaded = nullptr);

// One discipline's facts: by home (a cluster per home chat id, in order of first appearance; the
// keyless cluster for facts without provenance), as positions into the fact list.
struct NotebookFactCluster {
  std::optional<std::string> key;
  std::vector<std::size_t> facts;
};
struct NotebookFactGroup {
  std::optional<std::string> label;  // the discipline's display label; none when unknown or absent
  std::vector<NotebookFactCluster> clusters;
};

// Groups by discipline label ascending (bytes), the unlabelled group last.
std::vector<NotebookFactGroup> group_notebook_facts(const std::vector<store::graph::GraphNode>& facts);

// A cluster's heading: its origin's display label, "Removed session" when its home is not in
// the map, "Other" for the keyless cluster.
std::string notebook_cluster_label(const NotebookFactCluster& cluster, const NotebookOriginMap& origins);

struct NotebookOriginEntry {
  std::string label;
  std::string date;  // short date; empty when the origin has none
};
struct NotebookOriginLists {
  std::vector<NotebookOriginEntry> sessions;
  std::vector<NotebookOriginEntry> imported_notes;
};

// The homes of the facts that the map holds, each once, sorted by date then label (bytes;
// undated first).
NotebookOriginLists collect_notebook_origins(const std::vector<store::graph::GraphNode>& facts,
                                             const NotebookOriginMap& origins);

// Each fact id's name as stored and the chains concluding in it, through one index of the fact
// ids (the first fact of an id stands for it). Views into the knowledge, which outlives it.
class NotebookFactLinks {
 public:
  explicit NotebookFactLinks(const NotebookKnowledge& knowledge);

  // The name of the fact with this id, else the id itself.
  std::string_view name_or_id(std::string_view id) const;
  // The positions of the chains concluding in the fact's id, in chain order.
  std::span<const std::uint32_t> chains_concluding_in(const store::graph::GraphNode& fact) const;

 private:
  const NotebookKnowledge& knowledge_;
  store::graph::NodeIds ids_;
  // The chains concluding in each fact, fact by fact: those of fact i are
  // concluding_[first_concluding_[i]] up to concluding_[first_concluding_[i + 1]].
  std::vector<std::uint32_t> first_concluding_;
  std::vector<std::uint32_t> concluding_;
};

// "A + B → C" for an entailment; "A supports C (attribution)" for the other relations, the
// parenthesis only with an attribution that is not blank. Names are looked up in `links` (an id
// no fact has is written as itself).
std::string format_chain_line(const store::graph::GraphChain& chain, const NotebookFactLinks& links);

// The notebook as Markdown; `exported_at` is an ISO-8601 timestamp, of which the date is shown.
std::string write_notebook_markdown(const NotebookKnowledge& knowledge, std::string_view exported_at);

// gather_notebook_knowledge, then write_notebook_markdown.
std::expected<std::string, store::StoreError> render_notebook_markdown(const store::graph::GraphStore& graph,
                                                                       const store::session::ChatStore& chats,
                                                                       const std::optional<std::string>& discipline,
                                                                       std::string_view exported_at);

}  // namespace corvanel::notebook
