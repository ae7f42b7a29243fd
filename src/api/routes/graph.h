#pragma once
// The knowledge-map routes (app/graph_view.h and beside it).
//   GET /api/graph                   the whole map for the view
//   GET, PUT /api/graph/render-settings  the view's drawing settings
//   PUT /api/graph/positions         the layout the view saves
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler get_graph_route(const std::shared_ptr<AppState>& state);
net::Handler get_graph_render_settings_route(const std::shared_ptr<AppState>& state);
net::Handler put_graph_render_settings_route(const std::shared_ptr<AppState>& state);
net::Handler put_graph_positions_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
