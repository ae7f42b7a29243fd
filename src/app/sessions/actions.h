#pragma once
// The sessions as the learner lists, creates and opens them: the list rows of every stored
// session (newest first), a new session (optionally with the knowledge-map selection it is to
// exercise), and one session for its view (with its cost, live turn state and knowledge-map
// coverage). Rows and views are built afresh from the files on every call; every call here
// reads or writes files (run it on the blocking pool).
#include "app/refusal.h"
#include "agents/steer/notes.h"
#include "base/json.h"
#include "engine/model_info.h"
#include "store/session/record.h"
#include "store/session/store.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::app {

struct Services;

namespace turns {
class LiveTurnRegistry;
}

// The chat's record, or:
//   not_found "not_found" "unknown session" for a missing chat, one stored by a newer build,
//       or an id that cannot name a file (nothing is touched);
//   store_failure "the session could not be read" with the store's cause.
[[nodiscard]] std::expected<store::session::SessionRecord, Refusal> find_session(const store::session::ChatStore& chats,
                                                                                std::string_view chat_id);
// The same, with the file's text kept for a later `ChatStore::reload_session` or `reload_to_append`.
[[nodiscard]] std::expected<store::session::SessionSnapshot, Refusal> find_session_snapshot(
    const store::session::ChatStore& chats, std::string_view chat_id);

// Every stored session as a list row, newest first; a damaged file is left out (and logged).
[[nodiscard]] std::expected<std::vector<Json>, Refusal> list_sessions(const Services& services);

// What POST /api/chats asks for: a title (from its text, "untitled" when none), the practice
// kind, and at most 64 propositions picked on the knowledge map.
struct NewChatRequest {
  std::string title;
  bool practice = false;
  std::vector<agents::steer::ContextProposition> picked;
};
NewChatRequest read_new_chat_request(const Json& body);

// Saves the new session (with the note on the picked propositions and the entails chains
// among them) and publishes chats-changed.
[[nodiscard]] std::expected<store::session::SessionRecord, Refusal> create_session(Services& services,
                                                                                  const NewChatRequest& request);

// The session's view; opening a session gives a title that still comes from the prompt its
// chance (titling runs on `executor`).
[[nodiscard]] std::expected<Json, Refusal> open_session(const std::shared_ptr<Services>& services,
                                                        std::string_view chat_id,
                                                        const boost::asio::any_io_executor& executor);

// The list row of a session: id, title, createdAt, updatedAt, kind, messageCount, phase,
// pendingQuestion, pendingProblem, settings, busy, compacting, attachmentsBytes.
Json session_list_row(const store::session::SessionRecord& record, const turns::LiveTurnRegistry& live_turns);

// {"totalUsd", "turns", "unpricedTurns"}: the session's turns priced with the model list.
Json session_pricing(const std::vector<engine::ModelInfo>& models, const store::session::SessionRecord& record);

// {"totalMessages", "coveredCount", "uncoveredCount", "coveredTokens", "uncoveredTokens",
// "running", "lastFoldedAt", "lastError"}: how much of the session the knowledge map holds.
// Reads the coverage file (unreadable counts as no rows).
Json session_coverage(const Services& services, const store::session::SessionRecord& record);

}  // namespace corvanel::app
