#pragma once
// Conversation compaction: when a chat's estimated context passes its limit, the chat's own
// model summarises the older part and a compaction marker is appended, so the model
// transcript starts from the marker. Every compaction of a chat holds the chat's gate for its
// whole length, the model call and the save included.
//
//   co_await compact_on_admit(state, chat_id, resolved);  // after claiming the chat's turn
//   co_spawn(ex, compact_conversation(state, chat_id), detached);  // after a saved turn

#include "api/turns/turn_engine.h"
#include "store/session/record.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace corvanel::api {
struct AppState;
}

namespace corvanel::api::turns {

// Called by the holder of the chat's turn claim, before the input is stored.
boost::asio::awaitable<void> compact_on_admit(std::shared_ptr<AppState> state, std::string chat_id,
                                              ResolvedEngine resolved);
// The detached compaction after a turn; does nothing while another turn of the chat runs.
boost::asio::awaitable<void> compact_conversation(std::shared_ptr<AppState> state, std::string chat_id);
// Whether the session's model may be used in the background (the after-turn check).
bool session_allows_background_use(const AppState& state, const store::session::SessionRecord& session);

}  // namespace corvanel::api::turns
