#pragma once
// The subscription routes: GET /api/subscriptions (the status of the ChatGPT and Claude
// connections), POST /api/subscriptions (one operation on one connection) and
// GET /api/subscriptions/browser?id=... (redeems a one-time browser action: 302 to the
// sign-in page, else 410). What each operation does is app/subscriptions/chatgpt.h.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler list_subscriptions_route(const std::shared_ptr<AppState>& state);
net::Handler change_subscription_route(const std::shared_ptr<AppState>& state);
net::Handler finish_browser_action_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
