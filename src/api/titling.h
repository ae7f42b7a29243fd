#pragma once
// Launching the generation of a session's title. The application state holds one
// `TitlingInFlight`; `claim_session_titling` decides, and the caller then spawns the titling
// task with the material it returns. The task calls `finish` when it ends.
#include "agents/titles.h"
#include "store/session/store.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvanel::api {

// The chats whose titling task is running.
class TitlingInFlight {
 public:
  // False when the chat's titling is already running.
  bool try_begin(std::string_view chat_id);
  void finish(std::string_view chat_id);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> chats_;
};

// The material to title the chat from, with the chat marked in flight, when all hold: titling
// is enabled, the session loads, its title came from the prompt (a generated or learner's
// title is never replaced), it has a first reply, and no titling of it is running. Otherwise
// none, silently.
std::optional<agents::TitleMaterial> claim_session_titling(bool titling_enabled,
                                                           const store::session::ChatStore& chats,
                                                           TitlingInFlight& in_flight, std::string_view chat_id);

}  // namespace corvanel::api
