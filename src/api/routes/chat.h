#pragma once
// POST /api/chat: the learner sends one input to a session. The input is checked, the
// session's engine resolved, the chat's turn claimed (when the input calls for a reply) and
// a long conversation compacted before the input is stored; a reply then runs as a detached
// turn whose events reach the page over the session's stream. The answer comes as soon as
// the input is stored: {"ok": true} (with "imports" when attachments were queued for the
// notes), or {"ok": true, "turnStarted": false} for an input that starts no turn.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler post_chat_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
