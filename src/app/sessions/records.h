#pragma once
// Records the routes make from nothing: a server-made text block and a fresh session record.
#include "store/session/record.h"
#include "store/settings/settings_view.h"

#include <optional>

#include <string>
#include <string_view>

namespace corvanel::app {

// {"type": "text", "text": <text>} with no other keys.
store::session::TextBlock text_block_from_string(std::string text);

// A new chat: the id and title given, created and updated at `timestamp`, title source
// "prompt", no kind, nothing else; the chat store's save stamps the version.
store::session::SessionRecord new_session_record(std::string_view id, std::string_view title,
                                                 std::string_view timestamp);
store::session::SessionRecord new_review_session_record(std::string_view id, std::string title,
                                                        std::string_view timestamp);

// The model settings a new chat starts with: the settings document's strong slot when it is an
// object that reads as model settings and names a model (its other members kept); otherwise
// none, silently.
std::optional<store::session::SessionModelSettings> new_chat_model_settings(
    const store::settings::SettingsView& settings);

}  // namespace corvanel::app
