/*
 * Builds the knowledge base's facts and chains from the map, the sessions and the notes files. A
 * fact can be made from whole session records or from the parts kept of them; each path supplies a
 * `find` that answers a small session view, and the same templates then collect sources and
 * provenance through that view. Both paths end in fact_of, so they differ only in where sessions,
 * marks and review state come from. kb_session_facts does the highlight filtering ahead of time
 * for the kept path, and its rules must stay in step with highlight_quote.
 */
#include "kb/fact_records.h"

#include "base/unicode.h"
#include "store/review/days.h"
#include "store/session/annotation_anchor.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvanel::kb {
namespace {

using store::graph::GraphNode;
using store::session::SessionRecord;

constexpr std::string_view kUntitledSession = "Untitled session";
constexpr std::string_view kNotesTitle = "notes";

// Both session views match quotes through this test, so a change here alters the quotes of both
// kinds of fact alike.
bool names_node(const GraphNode& node, std::string_view passage) {
  return store::session::mentions_whole_word(passage, node.name) ||
         std::ranges::any_of(node.aliases, [&](const std::string& alias) {
           return store::session::mentions_whole_word(passage, alias);
         });
}

// The first highlight on the message whose quote names the node and still stands in the text.
std::optional<std::string> highlight_quote(const GraphNode& node, const SessionRecord& session,
                                           std::string_view message_id) {
  for (const store::session::Annotation& annotation : session.annotations.items) {
    if (annotation.kind != store::session::AnnotationKind::highlight) continue;
    const store::session::AnnotationAnchor& anchor = annotation.anchor;
    if (anchor.message_id != message_id || anchor.quote.empty() || !names_node(node, anchor.quote)) continue;
    // Resolved last, so only a highlight that already fits the message and names the node is
    // looked up in the session. One that no longer resolves is passed over and a later highlight
    // can still supply the quote.
    if (!store::session::resolve_annotation_anchor(session, anchor)) continue;
    return anchor.quote;
  }
  return std::nullopt;
}

// Reads the review state back from its JSON form. Without an integer strength there is no review
// at all, while a missing or non-text nextDue only leaves next_due empty.
std::optional<KbReview> review_of(const Json& fields) {
  if (!fields.is_object()) return std::nullopt;
  const Json* strength = find_member(fields, "strength");
  if (strength == nullptr || !strength->is_number_integer()) return std::nullopt;
  // The value is read as a signed 64-bit number below. An unsigned one above that range, such as
  // 9223372036854775808, would not fit and is treated as no review.
  if (strength->is_number_unsigned() &&
      strength->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  KbReview review{strength->get<std::int64_t>()};
  const Json* next_due = find_member(fields, "nextDue");
  if (next_due != nullptr && next_due->is_string()) review.next_due = next_due->get<std::string>();
  return review;
}

// One session as the facts see it: the whole record (with the message positions the caller
// found), or its kept parts.
struct RecordSession {
  // The view only refers to the caller's session and positions, so it must not outlive the inputs
  // it was found in.
  const SessionRecord& record;
  const MessageIndex* positions;
  const std::string& id() const { return record.id; }
  const std::string& title() const { return record.title; }
  const std::optional<std::string>& created_at() const { return record.created_at; }
  const MessageIndex* message_positions() const { return positions; }
  std::optional<std::string> quote(const GraphNode& node, std::string_view message_id) const {
    return highlight_quote(node, record, message_id);
  }
};

struct KeptSession {
  const KbSessionFacts& facts;
  const std::string& id() const { return facts.id; }
  const std::string& title() const { return facts.title; }
  const std::optional<std::string>& created_at() const { return facts.created_at; }
  const MessageIndex* message_positions() const { return &facts.positions; }
  std::optional<std::string> quote(const GraphNode& node, std::string_view message_id) const {
    // Kind, empty quotes and anchors were settled when the facts were kept, so only the message
    // and the name are left to test. The stored order makes the first match the same one
    // highlight_quote would pick.
    for (const KbSessionFacts::Highlight& highlight : facts.highlights) {
      if (highlight.message_id == message_id && names_node(node, highlight.quote)) return highlight.quote;
    }
    return std::nullopt;
  }
};

// `find(chat id)` answers the session of a chat that loaded, none for any other.
template <class Find>
std::vector<KbSourceRef> sources_of(const GraphNode& node, const store::graph::SourcesDoc& notes_files, Find find) {
  std::vector<KbSourceRef> sources;
  for (std::string_view chat : store::review::node_session_ids(node)) {
    const std::string key(chat);
    // A chat id is tried as a session first and as a notes file only when no session loaded; an id
    // known to neither adds no source. The sources keep the order of the node's session ids.
    if (const auto session = find(key)) {
      sources.push_back({"session", session->id(),
                         session->title().empty() ? std::string(kUntitledSession) : session->title(),
                         kb_date_part(session->created_at())});
    } else if (const auto notes = notes_files.find(key); notes != notes_files.end()) {
      sources.push_back({"notes", std::nullopt, kb_notes_title(notes->second.file_path),
                         kb_date_part(notes->second.imported_at)});
    }
  }
  return sources;
}

// Gives one passage for each provenance point that has a message id and whose session loaded, in
// the node's order; other points are dropped. Two points on the same message give two passages.
template <class Find>
std::vector<KbProvenance> provenance_of(const GraphNode& node, Find find) {
  std::vector<KbProvenance> passages;
  for (const store::graph::ProvenancePoint& point : node.provenance) {
    if (point.message_id.empty()) continue;
    const auto session = find(point.chat_id);
    if (!session) continue;
    KbProvenance passage{point.chat_id};
    if (!session->title().empty()) passage.session_title = session->title();
    passage.message_id = point.message_id;
    // A chat without positions, or a message not among them, leaves message_index absent but keeps
    // the passage.
    if (const MessageIndex* positions = session->message_positions()) {
      if (const auto at = positions->find(point.message_id); at != positions->end()) passage.message_index = at->second;
    }
    passage.quote = session->quote(node, point.message_id);
    passages.push_back(std::move(passage));
  }
  return passages;
}

// UTF-8 continuation bytes have the top bits 10. For a character stored as C3 A9, A9 & C0 is 80
// and matches, while C3 & C0 is C0 and does not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> kb_date_part(const std::optional<std::string>& timestamp) {
  if (!timestamp || timestamp->empty()) return std::nullopt;
  constexpr std::size_t kDateBytes = 10;
  // Byte 10 is the first one a cut would drop; if it continues a character, cutting there would
  // leave broken UTF-8. The size test must come first, since it guarantees that this byte exists.
  if (timestamp->size() <= kDateBytes || is_continuation_byte((*timestamp)[kDateBytes])) return *timestamp;
  return timestamp->substr(0, kDateBytes);
}

std::string kb_notes_title(std::string_view file_path) {
  std::string_view last;
  std::string_view rest = file_path;
  // Walks the path one component at a time and remembers the last that counts. "a/b/./" sets last
  // to "a", then "b", skips "." and gives "b".
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // Without a further slash the whole rest is consumed, which ends the loop; otherwise the slash
    // goes too, so each round shortens the rest.
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (component.empty() || component == ".") continue;
    last = component;
  }
  // Steps of ".." are not resolved, and only a final one matters: "a/.." gives "notes", while
  // "../b" gives "b".
  if (last.empty() || last == "..") return std::string(kNotesTitle);
  return base::repair_utf8(last);
}

namespace {

// The one place where a node's own fields are copied into a fact, for both overloads of
// kb_fact_record; a new field belongs here so that neither misses it.
KbFact fact_of(const GraphNode& node, std::vector<KbSourceRef> sources, std::vector<KbProvenance> provenance,
               std::optional<KbReview> review, const store::session::NodeMarks& marks) {
  KbFact fact;
  fact.id = node.id;
  fact.name = node.name;
  fact.statement = node.statement;
  fact.aliases = node.aliases;
  fact.sources = std::move(sources);
  fact.provenance = std::move(provenance);
  fact.discipline = node.discipline;
  fact.discipline_unknown = node.discipline_unknown;
  fact.created_at = node.created_at;
  fact.review = std::move(review);
  fact.marks = KbMarks{{marks.key, marks.exam, marks.confusing}, marks.shaky};
  return fact;
}

}  // namespace

KbFact kb_fact_record(const GraphNode& node, const KbFactInputs& inputs) {
  const auto find = [&inputs](const std::string& chat_id) -> std::optional<RecordSession> {
    const auto session = inputs.sessions.find(chat_id);
    if (session == inputs.sessions.end()) return std::nullopt;
    const auto positions = inputs.message_indices.find(chat_id);
    // A null pointer says that no positions were given for this chat, and provenance_of then
    // leaves the message index out.
    return RecordSession{session->second, positions == inputs.message_indices.end() ? nullptr : &positions->second};
  };
  // `find` is passed by value to both templates, but it captures the inputs by reference; that
  // holds because it is used only within this call. The review state and the marks are worked out
  // here from the whole sessions, where the other overload receives them.
  return fact_of(node, sources_of(node, inputs.sources, find), provenance_of(node, find),
                 review_of(store::review::node_review_fields(inputs.review, node,
                                                             store::session::last_node_activity(node, inputs.sessions))),
                 store::session::count_node_outcomes(node, inputs.sessions));
}

KbSessionFacts kb_session_facts(const SessionRecord& record, MessageIndex positions) {
  KbSessionFacts facts{record.id, record.title, record.created_at, std::move(positions), {}};
  for (const store::session::Annotation& annotation : record.annotations.items) {
    if (annotation.kind != store::session::AnnotationKind::highlight || annotation.anchor.quote.empty()) continue;
    // The anchor has to be checked now, against the whole record, because the kept facts hold no
    // message text to check it against later.
    if (!store::session::resolve_annotation_anchor(record, annotation.anchor)) continue;
    facts.highlights.push_back({annotation.anchor.message_id, annotation.anchor.quote});
  }
  return facts;
}

KbFact kb_fact_record(const GraphNode& node, const KbKeptFactInputs& inputs, const store::session::NodeMarks& marks,
                      const std::optional<store::review::NodeReviewFields>& review) {
  const auto find = [&inputs](const std::string& chat_id) -> std::optional<KeptSession> {
    const auto session = inputs.sessions.find(chat_id);
    // A null entry counts as a session that did not load, just like a missing one; the view below
    // dereferences the pointer.
    if (session == inputs.sessions.end() || !session->second) return std::nullopt;
    return KeptSession{*session->second};
  };
  // As node_review_fields writes it, without the JSON value in between.
  std::optional<KbReview> state;
  if (review) state = KbReview{review->strength, store::review::format_iso_ms(review->due_ms)};
  return fact_of(node, sources_of(node, inputs.sources, find), provenance_of(node, find), std::move(state), marks);
}

// Premises and conclusion are looked up as ids through the graph, so `chain` must belong to
// `graph`. The conclusion and the relation's name are copied into strings of the record's own.
KbChain kb_chain_record(const store::graph::GraphModel& graph, const store::graph::ModelChain& chain) {
  return KbChain{graph.premise_ids(chain), std::string(graph.conclusion_id(chain)),
                 std::string(store::graph::chain_relation_name(chain.relation)), chain.topic, chain.attribution};
}

}  // namespace corvanel::kb
