#pragma once
// How the settings routes answer a refused settings write.
#include "api/error.h"
#include "store/settings/settings_view.h"

#include <expected>
#include <type_traits>
#include <utility>

namespace corvanel::api {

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
