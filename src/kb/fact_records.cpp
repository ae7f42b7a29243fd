#include "kb/fact_records.h"

#include "base/unicode.h"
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
    if (!store::session::resolve_annotation_anchor(session, anchor)) continue;
    return anchor.quote;
  }
  return std::nullopt;
}

std::optional<KbReview> review_of(const Json& fields) {
  if (!fields.is_object()) return std::nullopt;
  const Json* strength = find_member(fields, "strength");
  if (strength == nullptr || !strength->is_number_integer()) return std::nullopt;
  if (strength->is_number_unsigned() &&
      strength->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  KbReview review{strength->get<std::int64_t>()};
  const Json* next_due = find_member(fields, "nextDue");
  if (next_due != nullptr && next_due->is_string()) review.next_due = next_due->get<std::string>();
  return review;
}

std::vector<KbSourceRef> sources_of(const GraphNode& node, const KbFactInputs& inputs) {
  std::vector<KbSourceRef> sources;
  for (std::string_view chat : store::review::node_session_ids(node)) {
    const std::string key(chat);
    if (const auto session = inputs.sessions.find(key); session != inputs.sessions.end()) {
      const SessionRecord& record = session->second;
      sources.push_back({"session", record.id,
                         record.title.empty() ? std::string(kUntitledSession) : record.title,
                         kb_date_part(record.created_at)});
    } else if (const auto notes = inputs.sources.find(key); notes != inputs.sources.end()) {
      sources.push_back({"notes", std::nullopt, kb_notes_title(notes->second.file_path),
                         kb_date_part(notes->second.imported_at)});
    }
  }
  return sources;
}

std::vector<KbProvenance> provenance_of(const GraphNode& node, const KbFactInputs& inputs) {
  std::vector<KbProvenance> passages;
  for (const store::graph::ProvenancePoint& point : node.provenance) {
    if (point.message_id.empty()) continue;
    const auto session = inputs.sessions.find(point.chat_id);
    if (session == inputs.sessions.end()) continue;
    const SessionRecord& record = session->second;
    KbProvenance passage{point.chat_id};
    if (!record.title.empty()) passage.session_title = record.title;
    passage.message_id = point.message_id;
    if (const auto index = inputs.message_indices.find(point.chat_id); index != inputs.message_indices.end()) {
      if (const auto at = index->second.find(point.message_id); at != index->second.end()) {
        passage.message_index = at->second;
      }
    }
    passage.quote = highlight_quote(node, record, point.message_id);
    passages.push_back(std::move(passage));
  }
  return passages;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> kb_date_part(const std::optional<std::string>& timestamp) {
  if (!timestamp || timestamp->empty()) return std::nullopt;
  constexpr std::size_t kDateBytes = 10;
  if (timestamp->size() <= kDateBytes || is_continuation_byte((*timestamp)[kDateBytes])) return *timestamp;
  return timestamp->substr(0, kDateBytes);
}

std::string kb_notes_title(std::string_view file_path) {
  std::string_view last;
  std::string_view rest = file_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (component.empty() || component == ".") continue;
    last = component;
  }
  if (last.empty() || last == "..") return std::string(kNotesTitle);
  return base::repair_utf8(last);
}

KbFact kb_fact_record(const GraphNode& node, const KbFactInputs& inputs) {
  KbFact fact;
  fact.id = node.id;
  fact.name = node.name;
  fact.statement = node.statement;
  fact.aliases = node.aliases;
  fact.sources = sources_of(node, inputs);
  fact.provenance = provenance_of(node, inputs);
  fact.discipline = node.discipline;
  fact.created_at = node.created_at;
  fact.review = review_of(store::review::node_review_fields(inputs.review, node, store::session::last_node_activity(node, inputs.sessions)));
  const store::session::NodeMarks marks = store::session::count_node_outcomes(node, inputs.sessions);
  fact.marks = KbMarks{{marks.key, marks.exam, marks.confusing}, marks.shaky};
  return fact;
}

KbChain kb_chain_record(const store::graph::GraphModel& graph, const store::graph::ModelChain& chain) {
  return KbChain{graph.premise_ids(chain), std::string(graph.conclusion_id(chain)),
                 std::string(store::graph::chain_relation_name(chain.relation)), chain.topic, chain.attribution};
}

}  // namespace corvanel::kb
