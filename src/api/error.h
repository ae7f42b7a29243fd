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
#include "app/refusal.h"
#include "base/json.h"
#include "store/session/record.h"
#include "store/session/store.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The one mapping of an application refusal to its reply: the kind's status, "error" (a
// store failure's reason after its message, never a server path; the whole store error goes
// to the log), "code" when given, then the refusal's extra members.
ApiError to_api_error(const app::Refusal& refusal);
// The one mapping of a store failure: 500 {"error": "<failed>: <the error's reason()>"}
// (the reason alone when `failed` is empty), without a code. The reason names no server
// path; the full text goes to the log at warn. `failed` words what the failure stopped ("the
// session could not be deleted", "your input could not be saved").
ApiError to_api_error(std::string_view failed, const store::StoreError& error);

// The two builders: with a machine code, and without one.
ApiError api_error(ApiStatus status, std::string_view code, std::string message);
ApiError api_error_plain(ApiStatus status, std::string message);
// 400 {"error": message}: a request the route cannot take as sent.
ApiError bad_request(std::string message);

// 500 "id mint failed: <the operating system's text>": no random bytes for a new id.
ApiError attachment_id_mint_error(const std::error_code& error);

// app::find_session with its refusal mapped: the chat's record, or
//   404 not_found "unknown session" for a missing chat, one stored by a newer build, or an id
//       that cannot name a file (nothing is touched);
//   500 "the session could not be read: <cause>" for a read failure. The cause names no server
//       path; the full store error, path included, goes to the log.
std::expected<store::session::SessionRecord, ApiError> load_session_or_404(const store::session::ChatStore& chats,
                                                                          std::string_view chat_id);
// The same, with the file's text kept for a later `ChatStore::reload_session` or `reload_to_append`.
std::expected<store::session::SessionSnapshot, ApiError> load_session_snapshot_or_404(
    const store::session::ChatStore& chats, std::string_view chat_id);

// Makes an absent value an empty object; a present value, of any kind, is left as it is.
Json& json_object_get_or_init(std::optional<Json>& value);

}  // namespace corvanel::api
