/*
 * Sorts a request's Origin into a class and turns that class into a pass, an immediate answer or
 * headers to add later. cors_decide is the entry point; it relies on check_allowed_origin and
 * builds its answers with origin_not_allowed and cors_preflight. For a decorated request it
 * returns its own copy of the origin, the input for cors_response_headers.
 */
#include "api/remote/cors.h"

#include "net/http.h"
#include "net/http_text.h"

#include <algorithm>

namespace corvanel::api::remote {

OriginClass check_allowed_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return OriginClass::absent;
  if (!net::is_visible_ascii(*origin)) return OriginClass::forbidden;
  if (!origin->empty() && std::ranges::find(kDesktopPageOrigins, *origin) != kDesktopPageOrigins.end()) {
    return OriginClass::web_view;
  }
  if (!host || !net::is_visible_ascii(*host)) return OriginClass::forbidden;
  std::string_view rest;
  if (origin->starts_with("http://")) {
    rest = origin->substr(7);
  } else if (origin->starts_with("https://")) {
    rest = origin->substr(8);
  } else {
    return OriginClass::forbidden;
  }
  if (!rest.empty() && net::iequals_ascii(rest, *host)) return OriginClass::same_origin;
  return OriginClass::forbidden;
}

CorsDecision cors_decide(const CorsRequest& request) {
  switch (check_allowed_origin(request.origin, request.host)) {
    case OriginClass::absent:
    case OriginClass::same_origin: return {};
    case OriginClass::forbidden: return {CorsDecision::Kind::answer, origin_not_allowed(), {}};
    case OriginClass::web_view: break;
  }
  // An OPTIONS request without the preflight header is an ordinary request and goes on to its
  // route. The origin can be dereferenced here because web_view implies it is present.
  if (request.method == "OPTIONS" && request.has_access_control_request_method) {
    return {CorsDecision::Kind::answer, cors_preflight(*request.origin), {}};
  }
  return {CorsDecision::Kind::decorate, std::nullopt, std::string(*request.origin)};
}

Reply origin_not_allowed() {
  Reply reply =
      error_reply(api_error(ApiStatus::forbidden, "origin_not_allowed", "this origin may not call the Corvanel server"));
  // Tells caches that the answer depends on Origin, so this refusal is not reused for another
  // origin.
  reply.headers.emplace_back("Vary", "Origin");
  return reply;
}

Reply cors_preflight(std::string_view origin) {
  return Reply{204,
               {{"Access-Control-Allow-Origin", std::string(origin)},
                {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"},
                {"Access-Control-Allow-Headers", "authorization, content-type, if-match"},
                {"Access-Control-Max-Age", "600"},
                {"Vary", "Origin"}},
               ""};
}

std::vector<HeaderEdit> cors_response_headers(std::string_view origin) {
  return {{"Access-Control-Allow-Origin", std::string(origin), false},
          {"Access-Control-Expose-Headers", "etag, content-disposition, retry-after", false},
          {"Vary", "Origin", true}};
}

}  // namespace corvanel::api::remote
