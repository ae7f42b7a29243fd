#pragma once
// The notebook as the JSON document the interface lays out (GET /api/notebook/document): the
// Markdown notebook's grouping, each fact with its sources, and numbered passages of the
// sessions (the teaching agent's text and the figures drawn around the message a fact came
// from), each made once and referred to by number. Its size is bounded: 3 passages per fact,
// 300 passages, 6000 bytes of prose and 4 figures per passage, 512 KiB per figure and 8 MiB of
// figures in all.
#include "notebook/document.h"
#include "notebook/export.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::notebook {

struct NotebookPassageItem {
  bool figure = false;
  std::string text;  // prose (Markdown) or SVG
};
// Message id to its passage items: each teaching text with the figures drawn before it.
using SessionPassageIndex = std::unordered_map<std::string, std::vector<NotebookPassageItem>>;

SessionPassageIndex index_session_figures(const store::session::SessionRecord& record);

// Pure: `sessions` holds the loaded record of every chat a provenance point names that is no
// imported notes source; a chat missing from it counts as removed.
NotebookDocument layout_notebook_document(const NotebookKnowledge& knowledge, const NotebookSessions& sessions,
                                          std::string_view exported_at);

// What build_notebook_document keeps between calls of one data folder: the document last laid
// out, with the stamps (store/file_stamp.h) of every file it was read from (the map's format,
// node, chain and sources files, and the file of each session the facts name, present or not);
// answered again while each file still has its stamp, laid out afresh otherwise. Nothing is
// kept of a read during which, or shortly before which, one of the files changed. Safe to share
// between threads.
class NotebookDocumentKeep;
std::shared_ptr<NotebookDocumentKeep> new_notebook_document_keep();

// Gathers the whole map, loads every session the facts name once, and lays the document out.
// Fails with the StoreError of a map file that does not read. Blocking. `keep` (may be null:
// everything read afresh): the answer is always the document a fresh read gives now.
std::expected<NotebookDocument, store::StoreError> build_notebook_document(const store::graph::GraphStore& graph,
                                                                           const store::session::ChatStore& chats,
                                                                           std::string_view exported_at,
                                                                           NotebookDocumentKeep* keep = nullptr);

// Cuts trimmed prose to at most `allowance` bytes: at the last paragraph break, else the last
// line break, that leaves a non-empty text with whole "$$" and "```" pairs; else at the
// allowance's character boundary.
std::string cut_passage_prose(std::string_view prose, std::size_t allowance);

}  // namespace corvanel::notebook
