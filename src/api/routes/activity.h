#pragma once
// POST /api/activity/abort {"kind", "id"}: asks running work to stop. "turn" cancels the
// chat's running turn, "job" aborts a background job, "extraction" aborts the knowledge
// extraction runs of a source. The route only signals; the work winds down and reports
// through its own events. {"ok": true} means the stop was requested and recorded.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

// GET /api/activity: {"jobs": running jobs, "extractions": runs in flight, "graphRevision"}.
net::Handler list_activity_route(const std::shared_ptr<AppState>& state);
net::Handler abort_activity_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
