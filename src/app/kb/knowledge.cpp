#include "app/kb/knowledge.h"

#include "app/exports/document.h"
#include "app/list_orders.h"
#include "app/sessions/lookups.h"
#include "app/sessions/text.h"
#include "base/ids.h"
#include "notebook/export.h"
#include "platform/clock.h"
#include "store/graph/model.h"
#include "store/graph/store.h"
#include "store/review/document.h"
#include "store/review/node_state.h"
#include "store/session/store.h"
#include "store/subject.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace corvanel::app {
namespace {

using store::session::SessionRecord;

// Message id to the position of its dialogue turn; a later turn of the same id counts.
kb::MessageIndex kb_message_positions(const std::vector<DialogueTurn>& turns) {
  kb::MessageIndex positions;
  for (std::size_t i = 0; i < turns.size(); ++i) positions[turns[i].message_id] = i;
  return positions;
}

// The record of a session id that names a readable session; none for every other id, without
// touching the disk for an id that is no safe file name.
std::optional<SessionRecord> load_kb_session(const store::session::ChatStore& chats, std::string_view id) {
  if (!base::is_safe_file_id(id)) return std::nullopt;
  auto loaded = chats.load_session(id);
  if (!loaded || !*loaded) return std::nullopt;
  return std::move(**loaded);
}

std::vector<kb::KbAnnotation> kb_annotations_of(const SessionRecord& record, const kb::MessageIndex& positions,
                                                store::session::AnnotationKind kind) {
  std::vector<kb::KbAnnotation> rows;
  for (const store::session::Annotation& annotation : record.annotations.items) {
    if (annotation.kind != kind) continue;
    if (auto row = kb::kb_annotation_row(positions, annotation)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::string StoreKnowledge::debug_form() const {
  return "StoreKnowledge { graph: " + graph->dir().string() + ", chats: " + chats->dir().string() +
         ", review: " + review->path.string() + " }";
}

std::expected<kb::KbKnowledgeMap, std::string> StoreKnowledge::read_knowledge_map() const {
  auto model = store::graph::read_graph_model(*graph);
  if (!model) return std::unexpected(model.error().reason());
  auto sources = store::graph::read_sources_doc(*graph);
  if (!sources) return std::unexpected(sources.error().reason());
  const store::session::SessionsById sessions = load_node_sessions(*chats, model->nodes);
  std::unordered_map<std::string, kb::MessageIndex> positions;
  positions.reserve(sessions.size());
  for (const auto& [chat_id, record] : sessions) positions.emplace(chat_id, kb_message_positions(collect_dialogue_turns(record)));
  // A review file that does not read gives facts without review state, never a failed read.
  auto doc = store::review::read_review_doc_locked(*review);
  const store::review::ReviewDoc empty_doc;
  const store::review::ReviewContext context{doc ? *doc : empty_doc,
                                             std::max<std::int64_t>(platform::unix_millis_now_signed(), 0),
                                             *review->zone};
  const kb::KbFactInputs inputs{sessions, *sources, positions, context};

  kb::KbKnowledgeMap map;
  map.facts.reserve(model->nodes.size());
  for (const store::graph::GraphNode& node : model->nodes) map.facts.push_back(kb::kb_fact_record(node, inputs));
  map.arguments.reserve(model->chains.size());
  for (const store::graph::ModelChain& chain : model->chains) map.arguments.push_back(kb::kb_chain_record(*model, chain));
  return map;
}

std::expected<std::vector<kb::KbSessionSummary>, std::string> StoreKnowledge::list_kb_sessions() const {
  auto ids = chats->list_session_ids();
  if (!ids) return std::unexpected(ids.error().reason());
  std::vector<kb::KbSessionSummary> rows;
  rows.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto loaded = chats->load_session(id);
    if (!loaded || !*loaded) continue;
    rows.push_back(session_summary_row(**loaded, collect_dialogue_turns(**loaded).size()));
  }
  sort_kb_sessions(rows);
  return rows;
}

std::expected<std::optional<kb::KbSessionDetail>, std::string> StoreKnowledge::read_kb_session(std::string_view id) const {
  auto record = load_kb_session(*chats, id);
  if (!record) return std::optional<kb::KbSessionDetail>();
  const std::vector<DialogueTurn> turns = collect_dialogue_turns(*record);
  const kb::MessageIndex positions = kb_message_positions(turns);
  kb::KbSessionDetail detail;
  detail.session = session_summary_row(*record, turns.size());
  for (const DialogueRow& row : number_dialogue_pieces(turns)) {
    detail.messages.push_back(kb::KbMessage{row.index, row.message_id, row.speaker, row.text, row.time});
  }
  detail.highlights = kb_annotations_of(*record, positions, store::session::AnnotationKind::highlight);
  detail.bookmarks = kb_annotations_of(*record, positions, store::session::AnnotationKind::bookmark);
  for (const store::attachments::AttachmentRecord& attachment : record->attachments.items) {
    if (!attachment.sent) continue;
    detail.attachments.push_back(attachment.kind == store::attachments::AttachmentKind::folder ? attachment.name + "/"
                                                                                               : attachment.name);
  }
  return std::optional<kb::KbSessionDetail>(std::move(detail));
}

std::expected<std::optional<std::string>, std::string> StoreKnowledge::read_session_markdown(std::string_view id) const {
  auto record = load_kb_session(*chats, id);
  if (!record) return std::optional<std::string>();
  // The session export's own Markdown; outside assistants get its references in APA.
  return std::optional<std::string>(export_session_markdown(*record, tools::citation::CitationStyle::apa));
}

std::expected<std::string, std::string> StoreKnowledge::read_notebook_markdown(
    const std::optional<std::string>& discipline) const {
  auto notebook = notebook::render_notebook_markdown(*graph, *chats, discipline, base::now_iso_timestamp());
  if (!notebook) return std::unexpected(notebook.error().reason());
  return std::move(*notebook);
}

bool StoreKnowledge::is_known_discipline(std::string_view key) const {
  return key == "unsorted" || store::discipline_exists(key);
}

}  // namespace corvanel::app
