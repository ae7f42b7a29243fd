#pragma once
// The session routes: GET /api/chats (every stored session as a list row, newest first),
// POST /api/chats (a new empty session, optionally with the knowledge-map selection it is to
// exercise) and GET /api/chats/{id} (one session for its view, with its cost, live turn state
// and knowledge-map coverage). Rows and answers are built afresh from the files on every
// request.
#include "api/state.h"
#include "engine/model_info.h"
#include "net/http.h"

#include <memory>
#include <vector>

namespace corvanel::api {

// The list row of a session: id, title, createdAt, updatedAt, kind, messageCount, phase,
// pendingQuestion, pendingProblem, settings, busy, compacting, attachmentsBytes.
Json session_list_row(const store::session::SessionRecord& record, const turns::LiveTurnRegistry& live_turns);

// {"totalUsd", "turns", "unpricedTurns"}: the session's turns priced with the model list.
Json session_pricing(const std::vector<engine::ModelInfo>& models, const store::session::SessionRecord& record);

// {"totalMessages", "coveredCount", "uncoveredCount", "coveredTokens", "uncoveredTokens",
// "running", "lastFoldedAt", "lastError"}: how much of the session the knowledge map holds.
// Reads the coverage file (unreadable counts as no rows).
Json session_coverage(const AppState& state, const store::session::SessionRecord& record);

net::Handler list_chats_route(const std::shared_ptr<AppState>& state);
net::Handler create_chat_route(const std::shared_ptr<AppState>& state);
net::Handler get_chat_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
