/*
 * Turns failures of the application and the store into HTTP replies with a JSON body. Two small
 * builders make the body, and the `to_api_error` overloads choose the status and text before
 * calling them. A store failure is first wrapped as a refusal, so both kinds go through the same
 * mapping. The session lookups pass their refusals through it too, which gives the routes one form
 * of error to return.
 */
#include "api/error.h"

#include "app/sessions/actions.h"
#include "base/json_write.h"
#include "base/log.h"

#include <system_error>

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

namespace {

constexpr std::string_view kErrorLog = "corvanel_api::error";

ApiStatus refusal_status(app::RefusalKind kind) {
  switch (kind) {
    case app::RefusalKind::invalid_input: return ApiStatus::bad_request;
    case app::RefusalKind::forbidden: return ApiStatus::forbidden;
    case app::RefusalKind::not_found: return ApiStatus::not_found;
    case app::RefusalKind::conflict: return ApiStatus::conflict;
    case app::RefusalKind::gone: return ApiStatus::gone;
    case app::RefusalKind::too_many: return ApiStatus::too_many_requests;
    case app::RefusalKind::store_failure: return ApiStatus::internal_error;
    case app::RefusalKind::upstream_failure: return ApiStatus::bad_gateway;
    case app::RefusalKind::unavailable: return ApiStatus::unavailable;
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a case. A value
  // outside the listed kinds ends here as a 500.
  return ApiStatus::internal_error;
}

}  // namespace

ApiError to_api_error(const app::Refusal& refusal) {
  // The cause is written to the log here because the reply carries only the refusal's text.
  if (refusal.store_cause) {
    log::warn(kErrorLog, "store failure answered failed={} error={}", refusal.message, refusal.store_cause->text());
  }
  // A not_found refusal with a code gives 404 with "error" and "code"; the same refusal without
  // one gives 404 with "error" alone.
  ApiError error = refusal.code ? api_error(refusal_status(refusal.kind), *refusal.code, app::refusal_text(refusal))
                                : api_error_plain(refusal_status(refusal.kind), app::refusal_text(refusal));
  // Extras are written last, so an extra named "error" or "code" replaces the member set above.
  // Extras that are not a JSON object are skipped.
  if (refusal.extra.is_object()) {
    for (const auto& [key, value] : refusal.extra.items()) error.body[key] = value;
  }
  return error;
}

ApiError to_api_error(std::string_view failed, const store::StoreError& error) {
  return to_api_error(app::store_failure(failed, error));
}

ApiError bad_request(std::string message) { return api_error_plain(ApiStatus::bad_request, std::move(message)); }

ApiError attachment_id_mint_error(const std::error_code& error) {
  return api_error_plain(ApiStatus::internal_error, "id mint failed: " + error.message());
}

std::expected<store::session::SessionRecord, ApiError> load_session_or_404(const store::session::ChatStore& chats,
                                                                          std::string_view chat_id) {
  auto found = app::find_session(chats, chat_id);
  if (!found) return std::unexpected(to_api_error(found.error()));
  // Moves the record out of the local result instead of copying it.
  return std::move(*found);
}

std::expected<store::session::SessionSnapshot, ApiError> load_session_snapshot_or_404(
    const store::session::ChatStore& chats, std::string_view chat_id) {
  auto found = app::find_session_snapshot(chats, chat_id);
  if (!found) return std::unexpected(to_api_error(found.error()));
  return std::move(*found);
}

Json& json_object_get_or_init(std::optional<Json>& value) {
  // The returned reference points into the caller's optional and is valid only while that value
  // stays in place.
  if (!value) value = Json::object();
  return *value;
}

}  // namespace corvanel::api
