#pragma once
// The API's failure reply: an HTTP status and the compact JSON body
//   {"error": "<message for people>", "code": "<snake_case code>"}
// where `code` is present only when the client branches on the cause. Route handlers return
// std::expected<net::Response, ApiError> (api/route.h), and `to_response` there writes it with
// Content-Type application/json.
//
//   return std::unexpected(api_error(ApiStatus::not_found, "not_found", "unknown session"));
//   return std::unexpected(api_error_plain(ApiStatus::bad_request, "name must be a string"));
//
// Also here: the session lookup nearly every per-session route starts with.
#include "base/json.h"
#include "store/session/record.h"
#include "store/session/store.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::api {

// The statuses the API answers failures with.
enum class ApiStatus : std::uint16_t {
  bad_request = 400,
  unauthorized = 401,
  forbidden = 403,
  not_found = 404,
  conflict = 409,
  gone = 410,
  too_many_requests = 429,
  internal_error = 500,
  not_implemented = 501,
  bad_gateway = 502,
  unavailable = 503,
};

struct ApiError {
  ApiStatus status;
  Json body;  // "error", then "code" when given; a route may append more members after them

  std::uint16_t status_code() const { return static_cast<std::uint16_t>(status); }
  // The body as compact JSON (UTF-8, standard escapes).
  std::string body_text() const;
};

// The two builders: with a machine code, and without one.
ApiError api_error(ApiStatus status, std::string_view code, std::string message);
ApiError api_error_plain(ApiStatus status, std::string message);

// 500 "your input could not be saved: <the store error's text without paths>", no code: a
// store failure while a learner's input was being written (the whole error goes to the log).
ApiError input_not_saved_error(const store::StoreError& error);

// The chat's record, or:
//   404 not_found "unknown session" for a missing chat, one stored by a newer build, or an id
//       that cannot name a file (nothing is touched);
//   500 "the session could not be read: <cause>" for a read failure. The cause names no server
//       path; the full store error, path included, goes to the log.
std::expected<store::session::SessionRecord, ApiError> load_session_or_404(const store::session::ChatStore& chats,
                                                                          std::string_view chat_id);

// Makes an absent value an empty object; a present value, of any kind, is left as it is.
Json& json_object_get_or_init(std::optional<Json>& value);

}  // namespace corvanel::api
