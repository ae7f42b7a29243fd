#pragma once
// The session routes: GET /api/chats (every stored session as a list row, newest first),
// POST /api/chats (a new empty session, optionally with the knowledge-map selection it is to
// exercise) and GET /api/chats/{id} (one session for its view). What each does is
// app/sessions.h.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler list_chats_route(const std::shared_ptr<AppState>& state);
net::Handler create_chat_route(const std::shared_ptr<AppState>& state);
net::Handler get_chat_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
