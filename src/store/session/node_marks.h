#pragma once
// How the learner marked the passages a map node came from, derived on demand from the node's
// provenance and the session records of its chats; nothing of it is stored with the node.
//
// A highlight touches a node when it sits on one of the node's provenance messages, its quote
// mentions the node's name or an alias as a whole word, and its anchor still resolves in the
// transcript. A learner's request to explain a quoted passage touches the node the same way,
// by its quote. Each chat of the provenance is visited once, in provenance order; a chat
// missing from `sessions` contributes nothing.
//
//   mentions_whole_word("Entropy_rate rises", "entropy") -> true (an underscore is a boundary)
//   mentions_whole_word("entropys", "entropy")           -> false
//   node_marks_json({2, 0, 1, true}) -> {"highlights": {"key": 2, "exam": 0, "confusing": 1}, "shaky": true}
#include "base/json.h"
#include "store/graph/map_points.h"
#include "store/session/record.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::store::session {

// Loaded session records by chat id, loaded once by the caller for all the nodes it marks.
using SessionsById = std::unordered_map<std::string, SessionRecord>;

// What the marks read of a node: a view of any node record with `name`, `aliases` and
// `provenance` (the map's node lines and the graph model's nodes). It must not outlive it.
struct MarkedNode {
  std::string_view name;
  std::span<const std::string> aliases;
  std::span<const graph::ProvenancePoint> provenance;

  template <class Node>
    requires requires(const Node& node) {
      node.name;
      node.aliases;
      node.provenance;
    }
  MarkedNode(const Node& node) : name(node.name), aliases(node.aliases), provenance(node.provenance) {}
  MarkedNode(std::string_view name, std::span<const std::string> aliases,
             std::span<const graph::ProvenancePoint> provenance)
      : name(name), aliases(aliases), provenance(provenance) {}
};

struct NodeMarks {
  std::uint32_t key = 0;        // highlights of each colour touching the node
  std::uint32_t exam = 0;
  std::uint32_t confusing = 0;
  bool shaky = false;  // a confusing highlight or an explain request touches the node
  bool operator==(const NodeMarks&) const = default;
};

NodeMarks count_node_outcomes(MarkedNode node, const SessionsById& sessions);

// Milliseconds since 1970 of the latest sign of difficulty with the node: a confusing
// highlight's creation or an explain request's message time. None when there is none (times
// that do not parse are passed over).
std::optional<std::int64_t> last_node_activity(MarkedNode node, const SessionsById& sessions);

// What of one session can mark a node, found once for all the nodes it marks: its highlights
// with a colour whose anchors still resolve and its explain requests with their quotes. It
// points into `session`, and must not outlive it. Collecting refills `sources` (a fold over many
// sessions reuses one).
struct SessionMarkSources {
  struct Explain {
    std::string message_id;
    std::string quote;
    const UserMessage* message;
  };
  std::vector<const Annotation*> highlights;
  std::vector<Explain> explains;
};
void collect_session_mark_sources(const SessionRecord& session, SessionMarkSources& sources);

// The two above for one session of the node's provenance, with its sources.
NodeMarks count_node_outcomes(MarkedNode node, const SessionRecord& session, const SessionMarkSources& sources);
std::optional<std::int64_t> last_node_activity(MarkedNode node, const SessionRecord& session,
                                               const SessionMarkSources& sources);

// Whether `word` (trimmed of white space) occurs in `text` with no letter or digit just before
// or after it, ignoring case (full Unicode lower-casing of both). A blank word is never found.
bool mentions_whole_word(std::string_view text, std::string_view word);

// {"highlights": {"key", "exam", "confusing"}, "shaky"}, as the map view shows a node.
Json node_marks_json(const NodeMarks& marks);

}  // namespace corvanel::store::session
