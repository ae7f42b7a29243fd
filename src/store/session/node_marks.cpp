#include "store/session/node_marks.h"

#include "base/ids.h"
#include "base/unicode.h"
#include "store/session/annotation_anchor.h"
#include "store/session/transcript_measures.h"

#include <algorithm>
#include <variant>
#include <vector>

namespace corvanel::store::session {
namespace {

bool is_alphanumeric(char32_t c) { return base::is_alphabetic(c) || base::is_numeric(c); }

// The character that ends just before byte `at` (a UTF-8 start byte or the text's end).
char32_t scalar_before(std::string_view text, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return base::next_scalar(text, start);
}

// Each chat of the node's provenance once, in order of first appearance, with its session.
std::vector<const SessionRecord*> provenance_sessions(const MarkedNode& node, const SessionsById& sessions) {
  std::vector<std::string_view> visited;
  std::vector<const SessionRecord*> found;
  for (const graph::ProvenancePoint& point : node.provenance) {
    if (std::ranges::find(visited, point.chat_id) != visited.end()) continue;
    visited.push_back(point.chat_id);
    const auto it = sessions.find(point.chat_id);
    if (it != sessions.end()) found.push_back(&it->second);
  }
  return found;
}

// Whether any provenance point of the node names this message of this session.
bool from_provenance(const MarkedNode& node, const SessionRecord& session, std::string_view message_id) {
  return std::ranges::any_of(node.provenance, [&](const graph::ProvenancePoint& point) {
    return point.chat_id == session.id && point.message_id == message_id;
  });
}

bool names_node(const MarkedNode& node, std::string_view passage) {
  return mentions_whole_word(passage, node.name) ||
         std::ranges::any_of(node.aliases, [&](const std::string& alias) { return mentions_whole_word(passage, alias); });
}

// A highlight of a colour that still stands in the transcript, or a request to explain a quoted
// passage: what can mark a node whose provenance names the message it sits on (`only`: keep
// just those that can mark that node).
bool from_provenance_if_only(const MarkedNode* only, const SessionRecord& session, std::string_view message_id) {
  return only == nullptr || from_provenance(*only, session, message_id);
}

void collect_mark_sources(const SessionRecord& session, const MarkedNode* only, SessionMarkSources& sources) {
  sources.highlights.clear();
  sources.explains.clear();
  for (const Annotation& annotation : session.annotations.items) {
    if (annotation.kind != AnnotationKind::highlight || !annotation.color) continue;
    if (!from_provenance_if_only(only, session, annotation.anchor.message_id)) continue;
    if (resolve_annotation_anchor(session, annotation.anchor)) sources.highlights.push_back(&annotation);
  }
  for (const StoredMessage& message : session.messages) {
    const auto* user = std::get_if<UserMessage>(&message);
    if (user == nullptr || !quote_intent_is_explain(*user)) continue;
    auto quote = message_quote(*user);
    if (quote && from_provenance_if_only(only, session, quote->message_id)) {
      sources.explains.push_back({std::move(quote->message_id), std::move(quote->text), user});
    }
  }
}

SessionMarkSources mark_sources(const SessionRecord& session, const MarkedNode* only) {
  SessionMarkSources sources;
  collect_mark_sources(session, only, sources);
  return sources;
}

bool touches(const MarkedNode& node, const SessionRecord& session, std::string_view message_id, std::string_view passage) {
  return from_provenance(node, session, message_id) && names_node(node, passage);
}

void add_session_outcomes(const MarkedNode& node, const SessionRecord& session, const SessionMarkSources& sources,
                          NodeMarks& marks) {
  for (const Annotation* annotation : sources.highlights) {
    if (!touches(node, session, annotation->anchor.message_id, annotation->anchor.quote)) continue;
    switch (*annotation->color) {
      case HighlightColor::key:
        ++marks.key;
        break;
      case HighlightColor::exam:
        ++marks.exam;
        break;
      case HighlightColor::confusing:
        ++marks.confusing;
        marks.shaky = true;
        break;
    }
  }
  if (marks.shaky) return;  // an explain request could only set what is already set
  marks.shaky = std::ranges::any_of(sources.explains, [&](const SessionMarkSources::Explain& explain) {
    return touches(node, session, explain.message_id, explain.quote);
  });
}

void consider_session_activity(const MarkedNode& node, const SessionRecord& session, const SessionMarkSources& sources,
                               std::optional<std::int64_t>& latest) {
  auto consider = [&](std::string_view time) {
    const auto ms = base::parse_iso_timestamp_ms(time);
    if (ms && (!latest || *ms > *latest)) latest = ms;
  };
  for (const Annotation* annotation : sources.highlights) {
    if (annotation->color == HighlightColor::confusing &&
        touches(node, session, annotation->anchor.message_id, annotation->anchor.quote))
      consider(annotation->created_at);
  }
  for (const SessionMarkSources::Explain& explain : sources.explains) {
    if (explain.message->timestamp && touches(node, session, explain.message_id, explain.quote))
      consider(*explain.message->timestamp);
  }
}

}  // namespace

void collect_session_mark_sources(const SessionRecord& session, SessionMarkSources& sources) {
  collect_mark_sources(session, nullptr, sources);
}

NodeMarks count_node_outcomes(MarkedNode node, const SessionsById& sessions) {
  NodeMarks marks;
  for (const SessionRecord* session : provenance_sessions(node, sessions)) {
    add_session_outcomes(node, *session, mark_sources(*session, &node), marks);
  }
  return marks;
}

NodeMarks count_node_outcomes(MarkedNode node, const SessionRecord& session, const SessionMarkSources& sources) {
  NodeMarks marks;
  add_session_outcomes(node, session, sources, marks);
  return marks;
}

std::optional<std::int64_t> last_node_activity(MarkedNode node, const SessionsById& sessions) {
  std::optional<std::int64_t> latest;
  for (const SessionRecord* session : provenance_sessions(node, sessions)) {
    consider_session_activity(node, *session, mark_sources(*session, &node), latest);
  }
  return latest;
}

std::optional<std::int64_t> last_node_activity(MarkedNode node, const SessionRecord& session,
                                               const SessionMarkSources& sources) {
  std::optional<std::int64_t> latest;
  consider_session_activity(node, session, sources, latest);
  return latest;
}

bool mentions_whole_word(std::string_view text, std::string_view word) {
  const std::string needle = base::to_lower(base::trim(word));
  if (needle.empty()) return false;
  const std::string haystack = base::to_lower(text);
  for (std::size_t hit = haystack.find(needle); hit != std::string::npos;) {
    const std::size_t after = hit + needle.size();
    std::size_t next = after;
    const bool free_before = hit == 0 || !is_alphanumeric(scalar_before(haystack, hit));
    const bool free_after = after == haystack.size() || !is_alphanumeric(base::next_scalar(haystack, next));
    if (free_before && free_after) return true;
    std::size_t past_first = hit;
    base::next_scalar(haystack, past_first);
    hit = haystack.find(needle, past_first);
  }
  return false;
}

Json node_marks_json(const NodeMarks& marks) {
  Json highlights = Json::object();
  highlights["key"] = marks.key;
  highlights["exam"] = marks.exam;
  highlights["confusing"] = marks.confusing;
  Json out = Json::object();
  out["highlights"] = std::move(highlights);
  out["shaky"] = marks.shaky;
  return out;
}

}  // namespace corvanel::store::session
