#pragma once
// Launching the generation of a session's title over the state's `TitlingState`:
// `claim_session_titling` decides, the caller then spawns the titling task with the material
// it returns, and the task reports how its run ended.
#include "agents/titles.h"
#include "store/session/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::api {

struct TitlingState;

// The material to title the chat from, with the chat marked in flight, when all hold: titling
// is enabled, the session loads, its title came from the prompt (a generated or learner's
// title is never replaced), it has a first reply, and no titling of it is running or has
// given up. Otherwise none, silently.
std::optional<agents::TitleMaterial> claim_session_titling(TitlingState& titling,
                                                           const store::session::ChatStore& chats,
                                                           std::string_view chat_id);

// How a titling run ended, for its bookkeeping. A run that produced a title (saved or not)
// leaves the chat in flight, so it is not titled again until the program restarts.
// All attempts ended without a title: the chat's failed-run count goes up; after its first
// such run the chat may be titled again, after its second it is not.
void titling_run_gave_no_title(TitlingState& titling, std::string_view chat_id);
// The run ended before its first attempt (background use not allowed, no engine): a later
// trigger may start a new one.
void titling_run_not_started(TitlingState& titling, std::string_view chat_id);

}  // namespace corvanel::api
