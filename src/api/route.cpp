/*
 * Adapts route bodies to the HTTP layer and holds the request and response steps they share. For
 * each request api_route locks the state, awaits the body and turns its result, its ApiError or an
 * escaped exception into a response. The body readers report a failure as a finished
 * net::Response, which a route body can return as its own result, so that api_route passes it on
 * unchanged. Computed headers are checked before they are set.
 */
#include "api/route.h"

#include "app/text_helpers.h"
#include "base/async/runtime.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"
#include "net/http_text.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace corvanel::api {

net::Response to_response(const ApiError& error) {
  net::Response response(static_cast<int>(error.status_code()));
  response.headers.set("Content-Type", "application/json");
  response.body = error.body_text();
  return response;
}

ApiError internal_error() {
  return api_error(ApiStatus::internal_error, "internal_error", "internal server error");
}

net::Handler api_route(const std::shared_ptr<AppState>& state, RouteBody body) {
  std::weak_ptr<AppState> weak = state;
  return [weak = std::move(weak), body = std::move(body)](net::Request& request) -> boost::asio::awaitable<net::Response> {
    auto locked = weak.lock();
    if (!locked) co_return to_response(api_error_plain(ApiStatus::unavailable, "the core is shutting down"));
    std::exception_ptr failure;
    try {
      // The strong handle moves on to the body, which keeps the state alive while it works on this
      // request.
      auto result = co_await body(request, std::move(locked));
      if (result) co_return std::move(*result);
      co_return to_response(result.error());
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancelled request is no crash: the HTTP layer handles the abort as before.
    if (base::is_abort(failure)) std::rethrow_exception(failure);
    log::error("corvanel_api::route", "route handler crashed method={} path={} error={}", request.method,
               request.path, base::describe_exception(failure));
    co_return to_response(internal_error());
  };
}

boost::asio::awaitable<std::expected<Json, net::Response>> read_json_body(net::Request& request) {
  // A named copy, because `media` is a view into it. A missing header becomes an empty type and is
  // answered with 415 before the body is read.
  const std::string type(request.headers.get("Content-Type").value_or(""));
  // Drops the parameters: "application/json; charset=utf-8" becomes "application/json". Without a
  // semicolon find gives npos and the whole text is kept.
  const std::string_view media = base::trim(std::string_view(type).substr(0, type.find(';')));
  // 12 and 5 are the lengths of "application/" and "+json". More than 17 demands a character
  // between them: "application/+json" is refused, "application/a+json" with 18 passes. The length
  // test also comes first so that size() - 5 cannot wrap around.
  const bool json = net::iequals_ascii(media, "application/json") ||
                    (media.size() > 17 && net::iequals_ascii(media.substr(0, 12), "application/") &&
                     net::iequals_ascii(media.substr(media.size() - 5), "+json"));
  if (!json) co_return std::unexpected(net::Response::text(415, "Expected request with `Content-Type: application/json`"));
  auto body = co_await request.body();
  if (!body) co_return std::unexpected(body.error().response());
  auto parsed = base::parse_json(*body);
  if (!parsed) {
    co_return std::unexpected(
        net::Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().message));
  }
  co_return std::move(*parsed);
}

boost::asio::awaitable<std::expected<Json, net::Response>> read_optional_json_body(net::Request& request) {
  auto body = co_await request.body();
  if (!body) co_return std::unexpected(body.error().response());
  // These four characters are JSON's own white space. all_of is true for an empty range, so a
  // missing body counts as blank.
  const bool blank = std::ranges::all_of(*body, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) co_return Json::object();
  auto parsed = base::parse_json(*body);
  if (!parsed) co_return std::unexpected(to_response(bad_request("the body must be JSON")));
  co_return std::move(*parsed);
}

namespace {

// A saved file's name is at most this long (ASCII once made safe): a name from a long stored
// title made a header that clients refuse.
constexpr std::size_t kMaxDownloadNameChars = 120;
// An extension of at most this many characters after the last dot is kept when a name is cut.
constexpr std::size_t kMaxDownloadExtensionChars = 10;

// `name` cut to kMaxDownloadNameChars, its extension kept and the stem's trailing "-" and "."
// dropped at the cut.
void bound_download_name(std::string& name) {
  if (name.size() <= kMaxDownloadNameChars) return;
  const std::size_t dot = name.rfind('.');
  // A leading dot starts no extension, so a long name whose only dot comes first is cut as plain
  // text. The npos test guards the subtraction after it.
  const bool has_extension = dot != std::string::npos && dot > 0 && name.size() - dot - 1 <= kMaxDownloadExtensionChars;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  // The extension's length, dot included, comes off the limit: a 200-character name ending in
  // ".pdf" keeps 116 characters of stem, 120 in all.
  std::string stem = name.substr(0, std::min(has_extension ? dot : name.size(), kMaxDownloadNameChars - extension.size()));
  while (!stem.empty() && (stem.back() == '-' || stem.back() == '.')) stem.pop_back();
  // A stem made up of "-" and "." alone is empty by now and would leave a bare extension.
  name = (stem.empty() ? std::string("download") : stem) + extension;
}

// Visible ASCII, space, tab and bytes from 128 on; no other control byte.
bool valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // Where char is signed, bytes from 128 on are negative and would fail the test for 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

}  // namespace

net::Response response_with_headers(net::Response response, std::initializer_list<HeaderPair> headers) {
  for (const auto& [name, value] : headers) {
    if (!valid_header_value(value)) return net::Response::text(500, "failed to parse header value");
  }
  for (const auto& [name, value] : headers) response.headers.set(std::string(name), value);
  return response;
}

std::string download_disposition(std::string_view file_name) {
  std::string safe;
  app::sanitize_header_filename(file_name, safe);
  // Cut after the cleaning, so the limit applies to the name that is sent.
  bound_download_name(safe);
  std::string disposition = "attachment; filename=\"" + safe;
  disposition += '"';
  return disposition;
}

}  // namespace corvanel::api
