#pragma once
// The knowledge base's records of the map: one fact per proposition (what it is, the sessions
// and notes files it came from, the passages it was learned from with the learner's quote,
// its review state and marks) and one record per chain (the tools' "arguments").
//
//   KbFact fact = kb_fact_record(node, inputs);         // inputs loaded once for every node
#include "base/json_record.h"
#include "kb/annotation_row.h"
#include "store/graph/files.h"
#include "store/graph/model.h"
#include "store/review/node_state.h"
#include "store/session/node_marks.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::kb {

// Where a fact came from: a session ("session", with its id) or an imported notes file
// ("notes", titled by its file name). `date` is the calendar-date part of its creation time.
struct KbSourceRef {
  std::string kind;
  std::optional<std::string> session_id;
  std::string title;
  std::optional<std::string> date;

  template <class V>
  void fields(V& v) {
    v("kind", kind);
    v("sessionId", session_id);
    v("title", title);
    v("date", date);
  }
};

// One passage the fact was learned from; `quote` is the learner's highlight on it that names
// the proposition, if any.
struct KbProvenance {
  std::string session_id;
  std::optional<std::string> session_title;
  std::string message_id;
  std::optional<std::uint64_t> message_index;
  std::optional<std::string> quote;

  template <class V>
  void fields(V& v) {
    v("sessionId", session_id);
    v("sessionTitle", session_title);
    v("messageId", message_id);
    v("messageIndex", message_index);
    v("quote", quote);
  }
};

struct KbReview {
  std::int64_t strength = 0;
  std::optional<std::string> next_due;

  template <class V>
  void fields(V& v) {
    v("strength", strength);
    v("nextDue", next_due, base::Presence::null_when_absent);
  }
};

struct KbHighlightCounts {
  std::uint32_t key = 0;
  std::uint32_t exam = 0;
  std::uint32_t confusing = 0;

  template <class V>
  void fields(V& v) {
    v("key", key);
    v("exam", exam);
    v("confusing", confusing);
  }
};

struct KbMarks {
  KbHighlightCounts highlights;
  bool shaky = false;

  template <class V>
  void fields(V& v) {
    v("highlights", highlights);
    v("shaky", shaky);
  }
};

struct KbFact {
  std::string id;
  std::string name;
  std::string statement;
  std::vector<std::string> aliases;
  std::vector<KbSourceRef> sources;
  std::vector<KbProvenance> provenance;
  std::optional<std::string> discipline;
  std::optional<std::string> created_at;
  std::optional<KbReview> review;
  KbMarks marks;
  // No key, but the node's lines hold a discipline text the table does not know: such a fact
  // is not one "without a discipline" to the "unsorted" filter. Not part of the record.
  bool discipline_unknown = false;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("statement", statement);
    v("aliases", aliases);
    v("sources", sources);
    v("provenance", provenance);
    v("discipline", discipline);
    v("createdAt", created_at);
    v("review", review);
    v("marks", marks);
  }
};

// A chain without its id: premises, conclusion, the relation's name, topic and attribution.
struct KbChain {
  std::vector<std::string> premises;
  std::string conclusion;
  std::string relation;
  std::optional<std::string> topic;
  std::optional<std::string> attribution;

  template <class V>
  void fields(V& v) {
    v("premises", premises);
    v("conclusion", conclusion);
    v("relation", relation);
    v("topic", topic);
    v("attribution", attribution);
  }
};

// What every fact of one answer is built from, loaded once by the caller.
struct KbFactInputs {
  const store::session::SessionsById& sessions;  // the chats of the provenance that loaded
  const store::graph::SourcesDoc& sources;       // sources.json
  // Per chat id, each message id's position in that session's transcript.
  const std::unordered_map<std::string, MessageIndex>& message_indices;
  const store::review::ReviewContext& review;
};

KbFact kb_fact_record(const store::graph::GraphNode& node, const KbFactInputs& inputs);

// What the facts take of one session that loaded: kept between reads while its file is the
// same, so that a change to the map rebuilds the facts without reading the sessions again.
struct KbSessionFacts {
  std::string id;
  std::string title;
  std::optional<std::string> created_at;
  MessageIndex positions;  // each message id's position in the transcript
  struct Highlight {
    std::string message_id;
    std::string quote;
  };
  std::vector<Highlight> highlights;  // with a quote still standing in the text, in order
};
KbSessionFacts kb_session_facts(const store::session::SessionRecord& record, MessageIndex positions);

// The same fact from the sessions' kept parts, with the marks the caller folded over the
// sessions (app/sessions/lookups.h: fold_node_sessions_kept) and the review state it judged
// from them (store::review::node_review_state).
struct KbKeptFactInputs {
  const std::unordered_map<std::string, std::shared_ptr<const KbSessionFacts>>& sessions;  // those that loaded
  const store::graph::SourcesDoc& sources;
};
KbFact kb_fact_record(const store::graph::GraphNode& node, const KbKeptFactInputs& inputs,
                      const store::session::NodeMarks& marks, const std::optional<store::review::NodeReviewFields>& review);
KbChain kb_chain_record(const store::graph::GraphModel& graph, const store::graph::ModelChain& chain);

// The calendar-date part of a timestamp text: none for an absent or empty text, the whole text
// up to ten bytes long, else its first ten bytes (the whole text when they would split a
// character).
std::optional<std::string> kb_date_part(const std::optional<std::string>& timestamp);
// The last component of a notes file's path (trailing separators and "." steps ignored, bytes
// that are not UTF-8 replaced); "notes" when there is none (empty, a root, or ending in "..").
std::string kb_notes_title(std::string_view file_path);

}  // namespace corvanel::kb
