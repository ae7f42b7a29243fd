#pragma once
// The session routes: GET /api/chats (every stored session as a list row, newest first),
// POST /api/chats (a new empty session, optionally with the knowledge-map selection it is to
// exercise), GET /api/chats/{id} (one session for its view), PUT /api/chats/{id} (the title the
// learner chose), PUT /api/chats/{id}/settings (the session's own model and thinking level) and
// DELETE /api/chats/{id}?mode=preserve-graph|delete-nodes. What each does is app/sessions/actions.h,
// app/sessions/edits.h and app/sessions/deletion.h.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler list_chats_route(const std::shared_ptr<AppState>& state);
net::Handler create_chat_route(const std::shared_ptr<AppState>& state);
net::Handler get_chat_route(const std::shared_ptr<AppState>& state);
net::Handler rename_chat_route(const std::shared_ptr<AppState>& state);
net::Handler put_chat_settings_route(const std::shared_ptr<AppState>& state);
net::Handler delete_chat_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
