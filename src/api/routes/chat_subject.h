#pragma once
// PUT /api/chats/{id}/subject: the learner chooses the session's subject {"discipline",
// "kind", "book"}; answers 200 {"subject": the subject as stored} and publishes chats-changed,
// then record-changed.
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler put_chat_subject_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
