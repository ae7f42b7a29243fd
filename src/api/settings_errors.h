#pragma once
// How the settings routes answer a refused or failed settings write.
#include "api/error.h"
#include "store/store_error.h"

#include <expected>
#include <type_traits>
#include <utility>

namespace corvanel::api {

// A refused settings value (invalid_argument) becomes 400 with the refusal's sentence and no
// code; any other store failure becomes 500 with the error's text and no code.
template <typename T>
std::expected<T, ApiError> settings_error_response(std::expected<T, store::StoreError> outcome) {
  if (outcome) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*outcome);
    }
  }
  const auto status = outcome.error().kind() == store::StoreError::Kind::invalid_argument ? ApiStatus::bad_request
                                                                                           : ApiStatus::internal_error;
  return std::unexpected(api_error_plain(status, outcome.error().text()));
}

}  // namespace corvanel::api
