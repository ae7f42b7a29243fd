#pragma once
// GET /api/updates/check: whether the release feed names a newer version than this build
// (providers/connections/update_check.h). A build that names no feed answers 409
// not_configured "this build has no update feed configured" without any traffic.
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler check_updates_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
