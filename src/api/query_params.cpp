/*
 * Reads single query parameters into small typed structs, and the first two path parameters into a
 * pair. The query readers share one template and differ only in the parameter name and the member
 * they fill.
 */
#include "api/query_params.h"

#include "net/http.h"

namespace corvanel::api {
namespace {

// The member pointer tells the template which field to set, and `Query` is deduced from it. A read
// error is passed on unchanged.
template <class Query>
std::expected<Query, net::QueryError> read_one_member(const net::Request& request, std::string_view name,
                                                      std::optional<std::string> Query::*member) {
  auto value = request.query_value(name);
  if (!value) return std::unexpected(std::move(value.error()));
  Query query;
  query.*member = std::move(*value);
  return query;
}

}  // namespace

std::expected<AttachmentPathQuery, net::QueryError> read_attachment_path_query(const net::Request& request) {
  return read_one_member(request, "path", &AttachmentPathQuery::path);
}

std::expected<BrowserActionQuery, net::QueryError> read_browser_action_query(const net::Request& request) {
  return read_one_member(request, "id", &BrowserActionQuery::id);
}

std::expected<JobsQuery, net::QueryError> read_jobs_query(const net::Request& request) {
  return read_one_member(request, "chatId", &JobsQuery::chat_id);
}

std::expected<SessionDeleteQuery, net::QueryError> read_session_delete_query(const net::Request& request) {
  return read_one_member(request, "mode", &SessionDeleteQuery::mode);
}

std::pair<std::string, std::string> path_pair(const net::Request& request) {
  const auto& params = request.params;
  // Values are taken by position, not by name, and a missing one becomes an empty string: a single
  // parameter "7" gives {"7", ""}.
  return {params.size() > 0 ? params[0].second : std::string(), params.size() > 1 ? params[1].second : std::string()};
}

}  // namespace corvanel::api
