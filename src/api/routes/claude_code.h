#pragma once
// GET /api/claude-code: 200 {"state", "version", "minimumVersion"} for the installed Claude Code
// program; 403 while Connect Claude has not connected it or its file is missing
// (app/settings/claude_code.h).
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler claude_code_status_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
