#pragma once
// What the core reports about itself: GET /api/security (where secrets are kept) and
// GET /api/search (the agents' web search engine; it searches nothing). See
// app/settings/status_reports.h.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler security_route(const std::shared_ptr<AppState>& state);
net::Handler search_status_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
