#pragma once
// DELETE /api/chats/{id}/attachments/{aid}: takes an unsent attachment out of the session and
// deletes its stored copy when no other record uses it; 204, and record-changed for the chat.
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler delete_attachment_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
