#pragma once
// The learner's highlights and bookmarks on a session's transcript:
//   POST   /api/chats/{id}/annotations        201 with the new annotation
//   PATCH  /api/chats/{id}/annotations/{aid}  200 with the changed annotation
//   DELETE /api/chats/{id}/annotations/{aid}  204
//   GET    /api/bookmarks                     {"bookmarks": [...]}, every session's, newest first
// Each change checks the session, makes its one change (app/sessions/annotations.h) and
// publishes record-changed for the chat.
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler add_annotation_route(const std::shared_ptr<AppState>& state);
net::Handler edit_annotation_route(const std::shared_ptr<AppState>& state);
net::Handler delete_annotation_route(const std::shared_ptr<AppState>& state);
net::Handler list_bookmarks_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
