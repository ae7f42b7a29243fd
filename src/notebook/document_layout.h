#pragma once
// The notebook as the JSON document the interface lays out (GET /api/notebook/document): the
// Markdown notebook's grouping, each fact with its sources, and numbered passages of the
// sessions (the teaching agent's text and the figures drawn around the message a fact came
// from), each made once and referred to by number. Its size is bounded: 3 passages per fact,
// 300 passages, 6000 bytes of prose and 4 figures per passage, 512 KiB per figure and 8 MiB of
// figures in all.
#include "notebook/document.h"
#include "notebook/export.h"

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

// Gathers the whole map, loads every session the facts name once, and lays the document out.
// Fails with the StoreError of a map file that does not read. Blocking.
std::expected<NotebookDocument, store::StoreError> build_notebook_document(const store::graph::GraphStore& graph,
                                                                           const store::session::ChatStore& chats,
                                                                           std::string_view exported_at);

// Cuts trimmed prose to at most `allowance` bytes: at the last paragraph break, else the last
// line break, that leaves a non-empty text with whole "$$" and "```" pairs; else at the
// allowance's character boundary.
std::string cut_passage_prose(std::string_view prose, std::size_t allowance);

}  // namespace corvanel::notebook
