#include "app/kb/knowledge.h"

#include "app/exports/document.h"
#include "app/list_orders.h"
#include "app/sessions/lookups.h"
#include "app/sessions/text.h"
#include "base/ids.h"
#include "base/parallel.h"
#include "notebook/export.h"
#include "platform/clock.h"
#include "store/graph/model.h"
#include "store/file_stamp.h"
#include "store/graph/store.h"
#include "store/review/document.h"
#include "store/review/node_state.h"
#include "store/session/store.h"
#include "store/subject.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace corvanel::app {
namespace {

using store::session::SessionRecord;

// The fact and argument records are made this many at a time.
constexpr std::size_t kRecordStretch = 512;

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

// A chat the model's provenance names, and how many of its points name it.
struct KbNamedChat {
  std::string id;
  std::uint32_t mentions = 0;
};

class KbMapKeep {
 public:
  // What the facts took of one chat's session, and the stamp of the file it was read from.
  struct Session {
    store::FileStamp stamp;
    bool settled = false;  // false: read again by the next call
    bool has_file = true;  // false: an id that names no file, absent for good
    std::shared_ptr<const kb::KbSessionFacts> facts;  // null: the session did not load
  };

  std::mutex mutex;
  std::weak_ptr<const store::graph::GraphModel> model;  // what `chat_ids` and `map` were built from
  std::vector<KbNamedChat> chat_ids;                     // of the model's provenance, each once
  std::unordered_map<std::string, Session> sessions;
  std::optional<store::FileStamp> sources_stamp;  // none: read again by the next call
  store::graph::SourcesDoc sources;
  // The map last built, and the per-fact judgments it holds; null until built, and again after
  // a call that read something changed.
  std::shared_ptr<const kb::KbKnowledgeMap> map;
  std::vector<store::session::NodeMarks> marks;
  std::vector<std::optional<store::review::NodeReviewFields>> review;
};

namespace {

bool same_kb_model(const std::weak_ptr<const store::graph::GraphModel>& kept,
                   const std::shared_ptr<const store::graph::GraphModel>& model) {
  return !kept.owner_before(model) && !model.owner_before(kept);
}

std::vector<KbNamedChat> kb_provenance_chats(const std::vector<store::graph::GraphNode>& nodes) {
  std::vector<KbNamedChat> chats;
  std::unordered_map<std::string_view, std::size_t> place;
  for (const store::graph::GraphNode& node : nodes) {
    for (const store::graph::ProvenancePoint& point : node.provenance) {
      const auto [entry, added] = place.try_emplace(point.chat_id, chats.size());
      if (added) chats.push_back({point.chat_id, 0});
      ++chats[entry->second].mentions;
    }
  }
  return chats;
}

// One chat's session read now; settled when its file did not change while it was read and had
// settled before.
KbMapKeep::Session read_kb_session_facts(const store::session::ChatStore& chats, const KbNamedChat& chat) {
  const std::string& chat_id = chat.id;
  KbMapKeep::Session session;
  auto path = store::session::record_file_path(chats.dir(), chat_id);
  session.has_file = path.has_value();
  std::int64_t start_ns = 0;
  auto loaded = read_at_each_mention(chat.mentions, [&] {
    start_ns = store::stamp_clock_ns();
    if (path) session.stamp = store::file_stamp(*path);
    return chats.load_session(chat_id);
  });
  session.settled = !path || (loaded && store::stamp_holds_settled(*path, session.stamp, start_ns));
  if (loaded && *loaded) {
    const SessionRecord& record = **loaded;
    session.facts = std::make_shared<const kb::KbSessionFacts>(
        kb::kb_session_facts(record, kb_message_positions(collect_dialogue_turns(record))));
  }
  return session;
}

// Brings the keep's sessions up to the chats the model names; true when every one is as the
// last call found it.
bool refresh_kb_sessions(KbMapKeep& keep, const store::session::ChatStore& chats) {
  bool unchanged = true;
  for (const KbNamedChat& chat : keep.chat_ids) {
    const std::string& chat_id = chat.id;
    const auto kept = keep.sessions.find(chat_id);
    if (kept != keep.sessions.end() && kept->second.settled) {
      if (!kept->second.has_file) continue;
      auto path = store::session::record_file_path(chats.dir(), chat_id);
      if (path && store::file_stamp(*path) == kept->second.stamp) continue;
    }
    unchanged = false;
    keep.sessions.insert_or_assign(chat_id, read_kb_session_facts(chats, chat));
  }
  return unchanged;
}

// sources.json, read again unless its file is the one last read; true when it was not read.
std::expected<bool, store::StoreError> refresh_kb_sources(KbMapKeep& keep, const store::graph::GraphStore& graph) {
  const auto path = graph.file(store::graph::kSourcesFile);
  if (keep.sources_stamp && store::file_stamp(path) == *keep.sources_stamp) return true;
  const std::int64_t start_ns = store::stamp_clock_ns();
  const store::FileStamp stamp = store::file_stamp(path);
  auto sources = store::graph::read_sources_doc(graph);
  keep.sources_stamp.reset();
  if (!sources) return std::unexpected(std::move(sources.error()));
  keep.sources = std::move(*sources);
  if (store::stamp_holds_settled(path, stamp, start_ns)) keep.sources_stamp = stamp;
  return false;
}

}  // namespace

StoreKnowledge::StoreKnowledge(std::shared_ptr<const store::graph::GraphStore> graph,
                               std::shared_ptr<const store::session::ChatStore> chats,
                               std::shared_ptr<store::review::ReviewStore> review, std::shared_ptr<NodeSessionFoldKeep> fold)
    : graph(std::move(graph)),
      chats(std::move(chats)),
      review(std::move(review)),
      fold_(fold ? std::move(fold) : new_node_session_fold_keep()),
      keep_(std::make_shared<KbMapKeep>()) {}

std::expected<kb::KbKnowledgeMap, std::string> StoreKnowledge::read_knowledge_map() const {
  auto map = read_shared_knowledge_map();
  if (!map) return std::unexpected(std::move(map.error()));
  return **map;
}

std::expected<std::shared_ptr<const kb::KbKnowledgeMap>, std::string> StoreKnowledge::read_shared_knowledge_map() const {
  KbMapKeep& keep = *keep_;
  std::lock_guard lock(keep.mutex);
  auto model = store::graph::read_kept_graph_model(*graph);
  if (!model) return std::unexpected(model.error().reason());
  const std::vector<store::graph::GraphNode>& nodes = (*model)->nodes;
  bool unchanged = keep.map != nullptr;
  if (!same_kb_model(keep.model, *model)) {
    unchanged = false;
    keep.map.reset();
    keep.model = *model;
    keep.chat_ids = kb_provenance_chats(nodes);
    std::unordered_map<std::string, KbMapKeep::Session> named;
    for (const KbNamedChat& chat : keep.chat_ids) {
      if (auto kept = keep.sessions.extract(chat.id)) named.insert(std::move(kept));
    }
    keep.sessions = std::move(named);
  }
  NodeSessionFold fold = fold_node_sessions_kept(*chats, *model, fold_.get());
  auto sources = refresh_kb_sources(keep, *graph);
  if (!sources) return std::unexpected(sources.error().reason());
  unchanged = *sources && unchanged;
  unchanged = refresh_kb_sessions(keep, *chats) && unchanged;

  // A review file that does not read gives facts without review state, never a failed read.
  auto doc = store::review::read_review_doc_locked(*review);
  const store::review::ReviewDoc empty_doc;
  const store::review::ReviewContext context{doc ? *doc : empty_doc,
                                             std::max<std::int64_t>(platform::unix_millis_now_signed(), 0),
                                             *review->zone};
  std::vector<std::optional<store::review::NodeReviewFields>> review_states;
  review_states.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    review_states.push_back(store::review::node_review_state(context, nodes[i], fold.last_activity[i]));
  }
  if (unchanged && fold.marks == keep.marks && review_states == keep.review) return keep.map;

  std::unordered_map<std::string, std::shared_ptr<const kb::KbSessionFacts>> sessions;
  sessions.reserve(keep.sessions.size());
  for (const auto& [chat_id, session] : keep.sessions) {
    if (session.facts) sessions.emplace(chat_id, session.facts);
  }
  const kb::KbKeptFactInputs inputs{sessions, keep.sources};
  // Each record is its own fact's or chain's: made a stretch at a time on a few threads.
  auto map = std::make_shared<kb::KbKnowledgeMap>();
  map->facts = base::make_each_in_parallel<kb::KbFact>(nodes.size(), kRecordStretch, [&](std::size_t i) {
    return kb::kb_fact_record(nodes[i], inputs, fold.marks[i], review_states[i]);
  });
  const std::vector<store::graph::ModelChain>& chains = (*model)->chains;
  map->arguments = base::make_each_in_parallel<kb::KbChain>(
      chains.size(), kRecordStretch, [&](std::size_t i) { return kb::kb_chain_record(**model, chains[i]); });
  keep.map = std::move(map);
  keep.marks = std::move(fold.marks);
  keep.review = std::move(review_states);
  return keep.map;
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
