#pragma once
// Launching the generation of a session's title over the state's `TitlingState`:
// `claim_session_titling` decides, the caller then spawns the titling task with the input
// it returns, and the task reports how its run ended.
#include "agents/titles/title_input.h"
#include "base/guarded.h"
#include "store/session/store.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvanel::agents::titles {

// Session-titling bookkeeping, in memory only; the titling launcher does nothing while
// `enabled` is off. A chat id is in `in_flight` while its titling runs, and stays there after
// a run that produced a title and after its second run without one; `failed_runs` counts the
// runs that ended without a title and is never lowered. The two locks are never held together.
struct TitlingState {
  // The pauses before the second, third, ... attempt of one run.
  std::vector<std::chrono::milliseconds> retry_delays;
  base::Guarded<std::unordered_set<std::string>> in_flight;
  base::Guarded<std::unordered_map<std::string, std::uint32_t>> failed_runs;
  bool enabled = true;
};

// A fresh state, empty sets, built in place (it holds locks, so it cannot move).
TitlingState new_titling_state(std::vector<std::chrono::milliseconds> retry_delays, bool enabled);

// The input to title the chat from, with the chat marked in flight, when all hold: titling
// is enabled, the session loads, its title came from the prompt (a generated or learner's
// title is never replaced), it has a first reply, and no titling of it is running or has
// given up. Otherwise none, silently.
std::optional<TitleInput> claim_session_titling(TitlingState& titling,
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

}  // namespace corvanel::agents::titles
