#pragma once
// GET /api/settings and PUT /api/settings/{section}: the settings document, and the
// replacement of one whole section after its checks (app/settings/actions.h).
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler get_settings_route(const std::shared_ptr<AppState>& state);
net::Handler put_settings_section_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
