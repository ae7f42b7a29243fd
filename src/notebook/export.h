#pragma once
// The whole notebook as the learner downloads it: the knowledge map's propositions grouped by
// discipline and by the source they came from (a session, by its title, or an imported notes
// file, by its name), each with its statement and the chains that conclude in it. One reading
// of the map and of the sessions it names serves both forms: Markdown (GET
// /api/notebook/markdown) and the JSON document (GET /api/notebook/document, without
// passages). Blocking file work.
#include "notebook/document.h"
#include "store/store_error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::graph {
class GraphStore;
}
namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::notebook {

// The document of the map, limited to one discipline when one is given; `exported_at` is an
// ISO-8601 timestamp (its date is kept). Fails when a map file cannot be read.
std::expected<NotebookDocument, store::StoreError> build_notebook_document(const store::graph::GraphStore& graph,
                                                                           const store::session::ChatStore& chats,
                                                                           const std::optional<std::string>& discipline,
                                                                           std::string_view exported_at);

// The same knowledge as Markdown: "# Notebook", the export time, then "## <discipline>",
// "### <source>" and one "#### <name>" per proposition with its statement and its chains.
std::expected<std::string, store::StoreError> render_notebook_markdown(const store::graph::GraphStore& graph,
                                                                       const store::session::ChatStore& chats,
                                                                       const std::optional<std::string>& discipline,
                                                                       std::string_view exported_at);

}  // namespace corvanel::notebook
