#pragma once
// GET /api/models: the model list of the settings page, refreshed for every request and never
// cached (Cache-Control: no-store). What it holds is app/models/catalog.h.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler get_models_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
