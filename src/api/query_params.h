#pragma once
// The named inputs a route takes from its path and query string. Each query record has one
// optional member, read from the form-encoded query ("+" is a space, escapes decoded): absent
// when not given, empty text when given empty, and a refusal when given twice, which the route
// answers with QueryError::response() (400 "Failed to deserialize query string: duplicate
// field `chatId`"). Member names are case-sensitive.
//
//   auto query = read_jobs_query(request);
//   if (!query) co_return query.error().response();
//   if (!query->chat_id) ...                      // 400 "chatId is required"
//
// A session's model choice in a request body is read by the session record's own readers,
// store::session::session_model_settings_from_json_value and model_ref_from_json_value.
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace corvanel::net {
class Request;
struct QueryError;
}  // namespace corvanel::net

namespace corvanel::api {

// GET /api/chats/{id}/attachments/{aid}: the member of a folder attachment; absent for the
// attachment itself.
struct AttachmentPathQuery {
  std::optional<std::string> path;
};

// GET /api/subscriptions/browser: the one-time browser action to complete.
struct BrowserActionQuery {
  std::optional<std::string> id;
};

// GET /api/jobs: the session whose jobs to list ("chatId").
struct JobsQuery {
  std::optional<std::string> chat_id;
};

// DELETE /api/chats/{id}: how to treat the session's knowledge ("mode").
struct SessionDeleteQuery {
  std::optional<std::string> mode;
};

std::expected<AttachmentPathQuery, net::QueryError> read_attachment_path_query(const net::Request& request);
std::expected<BrowserActionQuery, net::QueryError> read_browser_action_query(const net::Request& request);
std::expected<JobsQuery, net::QueryError> read_jobs_query(const net::Request& request);
std::expected<SessionDeleteQuery, net::QueryError> read_session_delete_query(const net::Request& request);

// The two decoded path parameters of a route with two, in pattern order: (chat id, annotation
// id) or (chat id, attachment id). The router has already refused segments that are not UTF-8.
std::pair<std::string, std::string> path_pair(const net::Request& request);

}  // namespace corvanel::api
