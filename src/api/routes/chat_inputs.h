#pragma once
// The learner's small inputs about a chat besides messages: POST /api/chats/{id}/steer (a note
// for the running turn), /dismiss (a question or the practice problem closed unanswered;
// parked while a turn runs) and /artifact-ui (a demo or visual artifact's inversion flag).
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler steer_chat_route(const std::shared_ptr<AppState>& state);
net::Handler dismiss_chat_route(const std::shared_ptr<AppState>& state);
net::Handler artifact_ui_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
