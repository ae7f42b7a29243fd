#pragma once
// The knowledge map's routes under /api/graph and the notebook downloads.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

// The map for the view (app/graph/view.h).
// GET /api/graph: the whole map; GET, PUT /api/graph/render-settings: the view's drawing
// settings; PUT /api/graph/positions: the layout the view saves.
net::Handler get_graph_route(const std::shared_ptr<AppState>& state);
net::Handler get_graph_render_settings_route(const std::shared_ptr<AppState>& state);
net::Handler put_graph_render_settings_route(const std::shared_ptr<AppState>& state);
net::Handler put_graph_positions_route(const std::shared_ptr<AppState>& state);

// Changes, import, status, costs and the notebook.
// DELETE /api/graph/nodes/{id}: removes a proposition, the chains that use it and the
// positions left without an owner; 409 extraction_running while any extraction run is
// registered (app/graph/changes.h).
net::Handler delete_graph_node_route(const std::shared_ptr<AppState>& state);
// POST /api/graph/coverage/extract {"chatId"}: 202 {"started": true} once the chat's extraction
// has started in the background.
net::Handler extract_coverage_route(const std::shared_ptr<AppState>& state);
// POST /api/graph/import (multipart, parts named "files"): imports each file into the map and
// answers {"results": one row per file, in upload order} once every run has ended.
net::Handler import_graph_notes_route(const std::shared_ptr<AppState>& state);
// GET /api/graph/status: {"runs": the extraction runs in flight}.
net::Handler graph_status_route(const std::shared_ptr<AppState>& state);
// GET /api/graph/costs: what knowledge extraction has cost, and the latest runs.
net::Handler graph_costs_route(const std::shared_ptr<AppState>& state);
// GET /api/notebook/markdown: the notebook as a Markdown download "notebook.md".
net::Handler notebook_markdown_route(const std::shared_ptr<AppState>& state);
// GET /api/notebook/document: the notebook as a JSON document.
net::Handler notebook_document_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
