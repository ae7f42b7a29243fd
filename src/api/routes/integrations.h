#pragma once
// The knowledge-base integration as the learner's page manages it (app/kb/settings.h):
//   GET  /api/integrations/kb        200 the view
//   PUT  /api/integrations/kb        {enabled: boolean} -> 200 the view; 400, 409 kb_start_failed, 500
//   POST /api/integrations/kb/token  200 the view with a new token; 409 kb_disabled, 500
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler get_kb_integration_route(const std::shared_ptr<AppState>& state);
net::Handler put_kb_integration_route(const std::shared_ptr<AppState>& state);
net::Handler rotate_kb_token_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
