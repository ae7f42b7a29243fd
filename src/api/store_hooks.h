#pragma once
// Questions about the stores that the agents' code asks without seeing AppState. Every call
// reads the file again; a read failure is the same as finding nothing and is not logged.
#include "store/session/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::api {

// The session's title (possibly empty), or nothing when it cannot be read.
std::optional<std::string> lookup_session_title(const store::session::ChatStore& chats, std::string_view chat_id);

// The discipline of the session's subject, or nothing when it has none or cannot be read.
std::optional<std::string> lookup_session_discipline(const store::session::ChatStore& chats,
                                                     std::string_view chat_id);

}  // namespace corvanel::api
