/*
 * Lays the gathered facts out as a document of disciplines, clusters and facts, and cuts numbered
 * passages for their sources out of the loaded session records. A call to build_notebook_document
 * either answers from the kept document, when the stamps of its files still match, or reads the
 * stores and runs one DocumentLayout over the result. That layout first makes names and chain
 * lines in parallel, then walks the groups in order on one thread, because passage numbers, the
 * passage limit and the figure budget all depend on which fact comes first. The keep's mutex is
 * held over the comparison, the read and the storing, so its document and file list change
 * together.
 */
#include "notebook/document_layout.h"

#include "base/parallel.h"
#include "base/unicode.h"
#include "notebook/export_items.h"
#include "store/file_stamp.h"
#include "store/graph/store.h"
#include "store/session/store.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace corvanel::notebook {
namespace {

// A passage made earlier and referred to again counts against this limit just as a new one does.
constexpr std::size_t kPassagesPerFact = 3;
constexpr std::size_t kMaxPassages = 300;
constexpr std::size_t kProseAllowance = 6000;
constexpr std::size_t kFiguresPerPassage = 4;
constexpr std::size_t kMaxFigureBytes = 524'288;
// Spent in document order over all passages, so the later ones are the first to lose figures:
// sixteen figures of the full 524,288 bytes use it up.
constexpr std::size_t kFigureBudget = 8'388'608;
// The facts laid out a stretch at a time.
constexpr std::size_t kLayoutStretch = 512;

// Counts without overlap, since the search resumes after the whole marker: "$$$$" holds two "$$".
// The marker must not be empty, or the search would stay at the same place.
std::size_t count_pairs_marker(std::string_view text, std::string_view marker) {
  std::size_t count = 0;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) ++count;
  return count;
}

// A cut that leaves no display formula or code fence open.
bool balanced_passage_cut(std::string_view text) {
  // An even count means that what was opened was also closed. Empty text is refused so that a cut
  // at the very start is not taken for a result.
  return !text.empty() && count_pairs_marker(text, "$$") % 2 == 0 && count_pairs_marker(text, "```") % 2 == 0;
}

// Tries the separators from the last one backwards and answers the text before the first that
// makes a balanced cut. The answer is a view into `head`; none means the caller has to cut by
// another rule.
std::optional<std::string_view> cut_before_last(std::string_view head, std::string_view separator) {
  std::size_t end = head.size();
  // Keeps the unsigned subtraction in the search below from wrapping once less than one
  // separator's length is left.
  while (end >= separator.size()) {
    const std::size_t at = head.rfind(separator, end - separator.size());
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view candidate = base::trim_end(head.substr(0, at));
    if (balanced_passage_cut(candidate)) return candidate;
    if (at == 0) return std::nullopt;
    // Lets the next search start one byte before this match. With "\n\n" found at 10, end becomes
    // 11 and the search looks from 9 down, so overlapping breaks in a run of newlines are tried
    // too.
    end = at + separator.size() - 1;
  }
  return std::nullopt;
}

std::optional<std::string> optional_short_date(const std::optional<std::string>& timestamp) {
  if (!timestamp || timestamp->empty()) return std::nullopt;
  return short_date(*timestamp);
}

// The origin lists write a missing date as an empty string; the document has no date there
// instead.
std::optional<std::string> entry_date(const std::string& date) {
  return date.empty() ? std::nullopt : std::optional<std::string>(date);
}

// Compares what a reader sees of a source, not the chat's id: two chats with the same kind, label
// and date count as one place.
bool same_place(const NotebookFactSource& a, const NotebookFactSource& b) {
  return a.kind == b.kind && a.label == b.label && a.date == b.date;
}

// `truncated` is set when a figure or some prose was left out, which can happen while other parts
// were still taken.
struct PassageMade {
  std::vector<NotebookEmbed> parts;
  bool truncated = false;
};

// Good for one layout: lay_out moves the document out at the end, and the counters and caches are
// not reset. The knowledge and the sessions are held by reference, with views and pointers into
// both, so they must outlive the object and stay unchanged while it works.
class DocumentLayout {
 public:
  DocumentLayout(const NotebookKnowledge& knowledge, const NotebookSessions& sessions)
      : knowledge_(knowledge), sessions_(sessions) {}

  NotebookDocument lay_out(std::string_view exported_at) {
    document_.exported_at = short_date(exported_at);
    std::vector<NotebookFact> facts = facts_without_sources();
    for (const NotebookFactGroup& group : group_notebook_facts(knowledge_.facts)) {
      NotebookDiscipline discipline{group.label.value_or("Unsorted"), {}};
      discipline.clusters.reserve(group.clusters.size());
      for (const NotebookFactCluster& cluster : group.clusters) {
        NotebookCluster laid{notebook_cluster_label(cluster, knowledge_.origins), {}};
        laid.nodes.reserve(cluster.facts.size());
        // Each position is in one cluster: its fact is taken once.
        for (const std::size_t position : cluster.facts) {
          // The sources are made here, in the order the document is read, so passage numbers rise
          // from its start. The trimmed name is passed along because a new passage records the
          // fact that first used it.
          NotebookFact& out = laid.nodes.emplace_back(std::move(facts[position]));
          out.sources = fact_sources(knowledge_.facts[position], out.name);
        }
        discipline.clusters.push_back(std::move(laid));
      }
      document_.disciplines.push_back(std::move(discipline));
    }
    NotebookOriginLists origins = collect_notebook_origins(knowledge_.facts, knowledge_.origins);
    for (auto& entry : origins.sessions) document_.sessions.push_back({std::move(entry.label), entry_date(entry.date)});
    for (auto& entry : origins.imported_notes) document_.notes.push_back({std::move(entry.label), entry_date(entry.date)});
    return std::move(document_);
  }

 private:
  // Every fact's name, statement and chain lines, by position. Each fact's are its own, so they
  // are made a stretch of facts at a time on a few threads; the sources, which number the
  // passages in document order, are not.
  std::vector<NotebookFact> facts_without_sources() const {
    // Built before the threads start and then only read by them. It refers to the knowledge, which
    // no thread changes.
    const NotebookFactLinks links(knowledge_);
    return base::make_each_in_parallel<NotebookFact>(knowledge_.facts.size(), kLayoutStretch, [&](std::size_t i) {
      const auto& fact = knowledge_.facts[i];
      NotebookFact out;
      out.name = base::trim(fact.name);
      out.statement = base::trim(fact.statement);
      const auto chains = links.chains_concluding_in(fact);
      out.chains.reserve(chains.size());
      for (const std::uint32_t c : chains) {
        const auto& chain = knowledge_.chains[c];
        // A topic of nothing but blanks is treated like a missing one.
        const std::string_view topic = chain.topic ? base::trim(*chain.topic) : std::string_view();
        out.chains.push_back({topic.empty() ? std::nullopt : std::optional<std::string>(topic),
                              format_chain_line(chain, links)});
      }
      return out;
    });
  }

  // What every provenance point of one chat gives: an imported notes file, a session that
  // loaded, or a removed session. Found once per chat.
  struct LaidChat {
    NotebookSourceKind kind = NotebookSourceKind::removed;
    std::string label;
    std::optional<std::string> date;
    const std::string* chat_id = nullptr;  // of a session that loaded
    // Null for imported notes and removed sessions, which is how fact_sources knows that no
    // passage can come from the chat.
    const store::session::SessionRecord* record = nullptr;
    const SessionPassageIndex* passages = nullptr;  // its passages, indexed on first need
    // Once no more passages can be made, only which of its messages would have given one.
    std::optional<std::vector<std::string_view>> tutor_messages;
  };

  // Imported notes are recognised before sessions, so an id known as both gives a notes source.
  // The map's key is a view of `chat_id`, which therefore has to be a string inside the knowledge
  // and not a temporary. The returned reference stays good while further chats are added, since an
  // unordered_map does not move its elements.
  LaidChat& laid_chat(const std::string& chat_id) {
    const auto kept = chats_.find(chat_id);
    if (kept != chats_.end()) return kept->second;
    LaidChat chat;
    const auto origin = knowledge_.origins.find(chat_id);
    const auto session = sessions_.find(chat_id);
    if (origin != knowledge_.origins.end() && origin->second.kind == NotebookOriginKind::imported_notes) {
      chat = {NotebookSourceKind::notes, session_title_or_untitled(origin->second), optional_short_date(origin->second.date)};
    } else if (session != sessions_.end()) {
      // The session's title is wrapped in an origin so that an untitled session gets the same
      // fallback label here as in the cluster headings.
      chat = {NotebookSourceKind::session,
              session_title_or_untitled(NotebookOrigin{NotebookOriginKind::session, {}, session->second.title}),
              optional_short_date(session->second.created_at), &session->first, &session->second};
    } else {
      chat = {NotebookSourceKind::removed, "Removed session", std::nullopt};
    }
    return chats_.emplace(chat_id, std::move(chat)).first->second;
  }

  // Turns a fact's provenance into its list of sources, in provenance order. A repeated chat and
  // message pair is skipped. Sources with a passage are all kept, while those without one are
  // folded together by place. For example, two messages of one session with passages 4 and 5 and a
  // third message without one give two sources, not three.
  std::vector<NotebookFactSource> fact_sources(const store::graph::GraphNode& fact, const std::string& first_node) {
    std::vector<NotebookFactSource> sources;
    sources.reserve(fact.provenance.size());
    // The points already taken: a list looked through while short, a set beyond.
    using Point = std::pair<std::string_view, std::string_view>;
    constexpr std::size_t kListedPoints = 16;
    std::array<Point, kListedPoints> listed;
    std::size_t listed_count = 0;
    std::set<Point> seen;
    // Decided once for the whole fact from its number of points, so the fixed list cannot
    // overflow: it is used for at most 16 points, and each takes at most one slot.
    const bool use_set = fact.provenance.size() > kListedPoints;
    std::size_t passages = 0;
    for (const auto& point : fact.provenance) {
      const Point key(point.chat_id, point.message_id);
      if (use_set) {
        if (!seen.insert(key).second) continue;
      } else {
        const auto end = listed.begin() + static_cast<std::ptrdiff_t>(listed_count);
        if (std::find(listed.begin(), end, key) != end) continue;
        listed[listed_count++] = key;
      }
      LaidChat& chat = laid_chat(point.chat_id);
      NotebookFactSource source{chat.kind, chat.label, chat.date, std::nullopt, false};
      // Past the third passage a point is still listed as a plain source, unless its place is
      // already there.
      if (chat.record != nullptr && passages < kPassagesPerFact) {
        attach_passage(source, chat, point.message_id, first_node, passages);
      }
      if (!source.passage &&
          std::ranges::any_of(sources, [&source](const NotebookFactSource& s) { return same_place(s, source); })) {
        continue;
      }
      sources.push_back(std::move(source));
    }
    // A second pass is needed because a plain source can come before the one from the same place
    // that has a passage. The check in the loop looks only at sources already added.
    std::erase_if(sources, [&sources](const NotebookFactSource& s) {
      return !s.passage && std::ranges::any_of(sources, [&s](const NotebookFactSource& other) {
        return other.passage && same_place(other, s);
      });
    });
    return sources;
  }

  // Gives the source a passage number if its message yields one, and otherwise leaves it as it
  // was. `embed` is true for the source that caused the passage to be made and false for later
  // ones that share it. `passages` counts both kinds for the fact.
  void attach_passage(NotebookFactSource& source, LaidChat& chat, const std::string& message_id,
                      const std::string& first_node, std::size_t& passages) {
    // At the limit, a chat that was not indexed yet is spared the indexing, which would build
    // figures and prose that could not be used. Its message ids are found once and kept, and the
    // binary search relies on them being sorted.
    if (chat.passages == nullptr && document_.passages.size() >= kMaxPassages) {
      // None of this chat's passages was made, so none is shared: each would be one omitted.
      if (!chat.tutor_messages) chat.tutor_messages = tutor_item_message_ids(*chat.record);
      if (std::ranges::binary_search(*chat.tutor_messages, std::string_view(message_id))) ++document_.passages_omitted;
      return;
    }
    if (chat.passages == nullptr) chat.passages = &session_index(*chat.chat_id, *chat.record);
    const auto items = chat.passages->find(message_id);
    // A message without teaching text has no passage to give, so it is not counted as omitted.
    if (items == chat.passages->end() || items->second.empty()) return;
    // One list of items per chat and message: its address names the pair.
    const std::vector<NotebookPassageItem>* key = &items->second;
    // Looked up before the limit is tested, so a passage that exists can still be shared when no
    // new one may be made.
    if (const auto made = made_.find(key); made != made_.end()) {
      source.passage = made->second;
      source.embed = false;
      ++passages;
      return;
    }
    // Counted per source that wanted a passage: a message two facts name adds two.
    if (document_.passages.size() >= kMaxPassages) {
      ++document_.passages_omitted;
      return;
    }
    PassageMade passage = make_passage(items->second);
    if (passage.parts.empty()) return;
    // Numbers start at 1, so passage n is at index n - 1. It is taken before the push, and no
    // number is used up when the parts came out empty.
    const std::uint64_t n = document_.passages.size() + 1;
    document_.passages.push_back({n, source.label, source.date, first_node, std::move(passage.parts), passage.truncated});
    made_.emplace(key, n);
    source.passage = n;
    source.embed = true;
    ++passages;
  }

  // Takes the items in order. A figure that does not fit is skipped and the walk goes on, so later
  // prose and smaller figures still get in; prose that does not fit is cut and ends the passage,
  // along with whatever followed it.
  PassageMade make_passage(const std::vector<NotebookPassageItem>& items) {
    PassageMade passage;
    std::size_t prose_taken = 0;
    std::size_t figures = 0;
    for (const NotebookPassageItem& item : items) {
      if (item.figure) {
        // The second test uses the bytes taken by all earlier passages, so the same figure may fit
        // in one passage and not in a later one.
        const bool fits = item.text.size() <= kMaxFigureBytes && figure_bytes_ + item.text.size() <= kFigureBudget;
        if (figures >= kFiguresPerPassage || !fits) {
          passage.truncated = true;
          continue;
        }
        passage.parts.emplace_back(NotebookFigure{item.text});
        ++figures;
        figure_bytes_ += item.text.size();
        continue;
      }
      const std::string_view prose = base::trim(item.text);
      // What is left of the passage's 6000 bytes. After 4000 bytes of prose, a text of 2500 bytes
      // is cut to at most 2000 and the passage stops there.
      const std::size_t allowance = kProseAllowance - std::min(prose_taken, kProseAllowance);
      if (prose.size() <= allowance) {
        passage.parts.emplace_back(NotebookProse{std::string(prose)});
        prose_taken += prose.size();
        continue;
      }
      std::string cut = cut_passage_prose(prose, allowance);
      // The cut is empty when earlier prose used the whole allowance; then the passage is only
      // marked as truncated.
      if (!cut.empty()) passage.parts.emplace_back(NotebookProse{std::move(cut)});
      passage.truncated = true;
      break;
    }
    return passage;
  }

  const SessionPassageIndex& session_index(const std::string& chat_id, const store::session::SessionRecord& record) {
    auto found = indexes_.find(chat_id);
    if (found == indexes_.end()) found = indexes_.emplace(chat_id, index_session_figures(record)).first;
    return found->second;
  }

  const NotebookKnowledge& knowledge_;
  const NotebookSessions& sessions_;
  NotebookDocument document_;
  // Nothing is erased from here during a layout. LaidChat points to these elements and `made_`
  // uses the addresses of their item lists as keys, so removing or replacing one would break both.
  std::unordered_map<std::string, SessionPassageIndex> indexes_;
  std::unordered_map<std::string_view, LaidChat> chats_;  // views into the knowledge
  // The passage made of each message's items, by the items' address in `indexes_`.
  std::unordered_map<const std::vector<NotebookPassageItem>*, std::uint64_t> made_;
  std::size_t figure_bytes_ = 0;
};

}  // namespace

std::string cut_passage_prose(std::string_view prose, std::size_t allowance) {
  // The boundary is the first byte left out. While that byte continues a UTF-8 character (bits
  // 10xxxxxx) the boundary steps back, so no character is split: "aé" is three bytes, and an
  // allowance of 2 gives "a". Meant for prose longer than the allowance, which make_passage checks
  // first; text that fits would still be cut at its last break.
  std::size_t boundary = std::min(allowance, prose.size());
  while (boundary > 0 && boundary < prose.size() && (static_cast<unsigned char>(prose[boundary]) & 0xC0) == 0x80) --boundary;
  const std::string_view head = prose.substr(0, boundary);
  // A paragraph break wins over a line break wherever it lies: "ab\n\ncd\nef" gives "ab", although
  // the line break would keep more.
  if (const auto cut = cut_before_last(head, "\n\n")) return std::string(*cut);
  if (const auto cut = cut_before_last(head, "\n")) return std::string(*cut);
  // The last resort keeps the length limit even if a formula or code fence stays open.
  return std::string(head);
}

// Holds figures back until the next teaching text and puts them before it. Other kinds of item do
// not release them. Figure 1, text m1, figure 2, figure 3, text m2, figure 4 gives m1 figure 1 and
// its text, and m2 figures 2 and 3, its text and figure 4.
SessionPassageIndex index_session_figures(const store::session::SessionRecord& record) {
  SessionPassageIndex index;
  std::vector<std::string> pending;
  // Points into `items`, whose message ids are not moved from; only the texts are.
  const std::string* last_message = nullptr;
  std::vector<ExportItem> items = collect_export_items(record);
  for (ExportItem& item : items) {
    if (item.kind == ExportItemKind::figure) {
      pending.push_back(std::move(item.text));
      continue;
    }
    if (item.kind != ExportItemKind::tutor || !item.message_id || item.message_id->empty()) continue;
    // Several texts of one message gather in one list, in the order they came.
    auto& list = index[*item.message_id];
    for (std::string& figure : pending) list.push_back({true, std::move(figure)});
    pending.clear();
    list.push_back({false, std::move(item.text)});
    last_message = &*item.message_id;
  }
  // Figures after the last teaching text have no later text to join, so they go to the message
  // before them. A session without any such text gives an empty index.
  if (last_message) {
    auto& list = index[*last_message];
    for (std::string& figure : pending) list.push_back({true, std::move(figure)});
  }
  return index;
}

NotebookDocument layout_notebook_document(const NotebookKnowledge& knowledge, const NotebookSessions& sessions,
                                          std::string_view exported_at) {
  return DocumentLayout(knowledge, sessions).lay_out(exported_at);
}

namespace {

// `chat_ids` (may be null) gets every chat the facts name as their home or in their provenance,
// each once: the sessions whose files the read looked at.
std::expected<NotebookDocument, store::StoreError> read_notebook_document(const store::graph::GraphStore& graph,
                                                                          const store::session::ChatStore& chats,
                                                                          std::string_view exported_at,
                                                                          std::vector<std::string>* chat_ids) {
  NotebookSessions sessions;
  auto knowledge = gather_notebook_knowledge(graph, chats, std::nullopt, &sessions);
  if (!knowledge) return std::unexpected(std::move(knowledge.error()));
  if (chat_ids) {
    // The views point into the gathered facts, which stay unchanged here, while `chat_ids` gets
    // copies that outlive them.
    std::unordered_set<std::string_view> named;
    for (const auto& fact : knowledge->facts) {
      if (fact.first_chat && named.insert(*fact.first_chat).second) chat_ids->push_back(*fact.first_chat);
      for (const auto& point : fact.provenance) {
        if (named.insert(point.chat_id).second) chat_ids->push_back(point.chat_id);
      }
    }
  }
  return layout_notebook_document(*knowledge, sessions, exported_at);
}

}  // namespace

// Defined here and only declared in the header, so callers can hold and pass it but not touch its
// fields. The mutex guards both `files` and `document`.
class NotebookDocumentKeep {
 public:
  struct File {
    std::filesystem::path path;
    store::FileStamp stamp;
  };
  std::mutex mutex;
  std::vector<File> files;                   // what `document` was read from
  std::optional<NotebookDocument> document;  // none: nothing kept
};

std::shared_ptr<NotebookDocumentKeep> new_notebook_document_keep() { return std::make_shared<NotebookDocumentKeep>(); }

namespace {

// Stops at the first file whose stamp differs. An empty list would pass, so the caller first
// checks that a document is kept; such a document has at least the four map files listed.
bool notebook_files_unchanged(const std::vector<NotebookDocumentKeep::File>& files) {
  return std::ranges::all_of(files, [](const NotebookDocumentKeep::File& file) {
    return store::file_stamp(file.path) == file.stamp;
  });
}

// The stamps, taken after the read, of every file the document came from; none when one of them
// changed since `start_ns` or too shortly before it for a later change to show in its stamp.
std::optional<std::vector<NotebookDocumentKeep::File>> settled_notebook_files(const store::graph::GraphStore& graph,
                                                                             const store::session::ChatStore& chats,
                                                                             const std::vector<std::string>& chat_ids,
                                                                             std::int64_t start_ns) {
  std::vector<NotebookDocumentKeep::File> files;
  for (std::string_view name : {store::graph::kFormatFile, store::graph::kNodesFile, store::graph::kChainsFile,
                                store::graph::kSourcesFile}) {
    files.push_back({graph.file(name), {}});
  }
  for (const std::string& chat_id : chat_ids) {
    // An id that names no file reads as no session, now and later.
    if (auto path = store::session::record_file_path(chats.dir(), chat_id)) files.push_back({std::move(*path), {}});
  }
  // One unsettled file gives up the whole list, since a document is only as current as the least
  // certain file it came from.
  for (NotebookDocumentKeep::File& file : files) {
    file.stamp = store::file_stamp(file.path);
    if (!store::stamp_settled(file.stamp, start_ns)) return std::nullopt;
  }
  return files;
}

}  // namespace

std::expected<NotebookDocument, store::StoreError> build_notebook_document(const store::graph::GraphStore& graph,
                                                                           const store::session::ChatStore& chats,
                                                                           std::string_view exported_at,
                                                                           NotebookDocumentKeep* keep) {
  if (keep == nullptr) return read_notebook_document(graph, chats, exported_at, nullptr);
  // Held during a fresh read as well: a second caller with the same keep waits, and can then be
  // answered from what the first one stored.
  std::lock_guard lock(keep->mutex);
  if (keep->document && notebook_files_unchanged(keep->files)) {
    // The export date is the one thing that differs between calls on unchanged files, so it is set
    // on the copy and the kept document is left alone.
    NotebookDocument document = *keep->document;
    document.exported_at = short_date(exported_at);
    return document;
  }
  // Emptied before the read, so a read that fails or does not settle leaves nothing behind that a
  // later call could match.
  keep->document.reset();
  keep->files.clear();
  // Must be taken before the first file is read; a later start would let a change made during the
  // read pass as an old one.
  const std::int64_t start_ns = store::stamp_clock_ns();
  std::vector<std::string> chat_ids;
  auto document = read_notebook_document(graph, chats, exported_at, &chat_ids);
  if (!document) return document;
  // When the files are not settled the document is still answered, just not kept, and the next
  // call reads again.
  if (auto files = settled_notebook_files(graph, chats, chat_ids, start_ns)) {
    keep->files = std::move(*files);
    keep->document = *document;
  }
  return document;
}

}  // namespace corvanel::notebook
