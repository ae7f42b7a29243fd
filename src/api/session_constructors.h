#pragma once
// Small operations the route handlers share: a server-made text block, a fresh session record,
// the reply to a refused settings write, and the writer of a JSON document in the data folder.
#include "api/error.h"
#include "base/json.h"
#include "store/session/record.h"
#include "store/settings/settings_view.h"
#include "store/store_error.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanel::api {

// {"type": "text", "text": <text>} with no other keys.
store::session::TextBlock text_block_from_string(std::string text);

// A new chat: the id and title given, created and updated at `timestamp`, title source
// "prompt", no kind, nothing else; the chat store's save stamps the version.
store::session::SessionRecord new_session_record(std::string_view id, std::string_view title,
                                                 std::string_view timestamp);
store::session::SessionRecord new_review_session_record(std::string_view id, std::string title,
                                                        std::string_view timestamp);

// A refused settings write becomes 400 with the refusal's sentence and no code.
template <typename T>
std::expected<T, ApiError> settings_error_response(std::expected<T, store::settings::SettingsWriteError> outcome) {
  if (outcome) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*outcome);
    }
  }
  return std::unexpected(api_error_plain(ApiStatus::bad_request, outcome.error().to_string()));
}

}  // namespace corvanel::api
