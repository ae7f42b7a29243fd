#include "api/error.h"

#include "base/json_write.h"
#include "base/log.h"

#include <system_error>
#include <variant>

namespace corvanel::api {
std::string ApiError::body_text() const { return base::encode_json_compact(body); }

ApiError api_error(ApiStatus status, std::string_view code, std::string message) {
  Json body = Json::object();
  body["error"] = std::move(message);
  body["code"] = code;
  return ApiError{status, std::move(body)};
}

ApiError api_error_plain(ApiStatus status, std::string message) {
  Json body = Json::object();
  body["error"] = std::move(message);
  return ApiError{status, std::move(body)};
}

ApiError bad_request(std::string message) { return api_error_plain(ApiStatus::bad_request, std::move(message)); }

ApiError store_failure_error(std::string_view failed, const store::StoreError& error) {
  return api_error_plain(ApiStatus::internal_error, std::string(failed) + ": " + error.text());
}

ApiError input_not_saved_error(const store::StoreError& error) {
  return store_failure_error("your input could not be saved", error);
}

ApiError attachment_id_mint_error(const std::error_code& error) {
  return api_error_plain(ApiStatus::internal_error, "id mint failed: " + error.message());
}

namespace {

// An id that cannot name a file: one with characters a file id may not hold, or one too long
// for the file system. No session can be stored under it.
bool names_no_file(const store::StoreError& failure) {
  if (failure.is<store::StoreError::UnsafeFileId>()) return true;
  const auto* io = std::get_if<store::StoreError::Io>(&failure.cause);
  return io != nullptr && io->code == std::errc::filename_too_long;
}

// A load's absent record or failure as the reply of the `_or_404` lookups.
ApiError session_lookup_error(std::string_view chat_id, const store::StoreError* failure) {
  if (failure == nullptr || names_no_file(*failure)) {
    return api_error(ApiStatus::not_found, "not_found", "unknown session");
  }
  log::warn("corvanel_api::error", "session could not be read chat={} error={}", chat_id, failure->text());
  return api_error_plain(ApiStatus::internal_error, "the session could not be read: " + failure->reason());
}

}  // namespace

std::expected<store::session::SessionRecord, ApiError> load_session_or_404(const store::session::ChatStore& chats,
                                                                          std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (loaded && *loaded) return std::move(**loaded);
  return std::unexpected(session_lookup_error(chat_id, loaded ? nullptr : &loaded.error()));
}

std::expected<store::session::SessionSnapshot, ApiError> load_session_snapshot_or_404(
    const store::session::ChatStore& chats, std::string_view chat_id) {
  auto loaded = chats.load_session_snapshot(chat_id);
  if (loaded && *loaded) return std::move(**loaded);
  return std::unexpected(session_lookup_error(chat_id, loaded ? nullptr : &loaded.error()));
}

Json& json_object_get_or_init(std::optional<Json>& value) {
  if (!value) value = Json::object();
  return *value;
}

}  // namespace corvanel::api
