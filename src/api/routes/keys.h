#pragma once
// The provider key routes: GET /api/keys (a status row per usable or stored key, and the
// providers whose key the learner may type in), PUT /api/keys/{id} and DELETE /api/keys/{id}
// (only "ANTHROPIC_API_KEY"). No answer carries a key. What each does is app/settings/provider_keys.h.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler list_keys_route(const std::shared_ptr<AppState>& state);
net::Handler put_key_route(const std::shared_ptr<AppState>& state);
net::Handler delete_key_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
