#pragma once
// The update commands' rules. This build carries no updater public key, so the shell never
// stages a signed package: a newer release is offered as its download link ("manual"), and
// nothing is ever ready to download or install through the shell.
//
//   auto reply = co_await core_get_json(target, "/api/updates/check");
//   if (remote) reply = rebase_update_check(std::move(*reply), kClientVersion);
//   Json answer{{"offer", update_offer(reply)}, {"check", reply}};
#include "base/json.h"

#include <string>
#include <string_view>

namespace corvanel::shell::desktop {

inline constexpr std::string_view kUpdaterLog = "corvanel_shell::updater";
inline constexpr std::string_view kOnlyMainUpdates = "only the main window may manage updates";
inline constexpr std::string_view kNoUpdateReady = "No update is ready \u2014 check again.";
inline constexpr std::string_view kNoVerifiedUpdate = "No verified update is ready \u2014 check again.";

// The server's answer rewritten to speak of this program: `current` = own, `updateAvailable`
// = whether `latest` (leading "v"s dropped, nothing trimmed) is a newer version than own.
Json rebase_update_check(Json reply, std::string_view own);

// "current" unless `updateAvailable` is the boolean true; then "manual" (without a key no
// signed package can be staged).
std::string update_offer(const Json& reply);

// Whether the core's session list names a session with a running turn (`busy` true).
bool any_turn_running(const Json& chats);

}  // namespace corvanel::shell::desktop
