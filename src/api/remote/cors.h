#pragma once
// The origin policy in front of the API (outermost, before authentication). Requests with no
// Origin and same-origin requests pass untouched; the desktop window's page gets CORS
// preflight answers and response headers; every other origin is refused with 403.
#include "api/remote/reply.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::api::remote {

// The desktop window (WebKitGTK) loads its page from the custom URI scheme "corvanel" at the
// host "localhost", so the page's origin is "corvanel://localhost". The shell registers the
// scheme under these names; this list is the one place that admits it.
inline constexpr std::string_view kDesktopPageScheme = "corvanel";
inline constexpr std::string_view kDesktopPageHost = "localhost";
inline constexpr std::array<std::string_view, 1> kDesktopPageOrigins = {"corvanel://localhost"};

enum class OriginClass { absent, same_origin, web_view, forbidden };

OriginClass check_allowed_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host);

struct CorsRequest {
  std::string_view method;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
  bool has_access_control_request_method = false;
};

struct CorsDecision {
  enum class Kind {
    pass,      // hand the request on, return its response untouched
    answer,    // answer `reply` at once (a refusal or a preflight answer)
    decorate,  // hand the request on, then apply cors_response_headers(origin) to the response
  };
  Kind kind = Kind::pass;
  std::optional<Reply> reply;
  std::string origin;
};

CorsDecision cors_decide(const CorsRequest& request);

Reply origin_not_allowed();              // 403 origin_not_allowed, Vary: Origin
Reply cors_preflight(std::string_view origin);  // 204 with the allow headers

struct HeaderEdit {
  std::string name;
  std::string value;
  bool append = false;  // add a further value instead of replacing the header
};
// Access-Control-Allow-Origin and -Expose-Headers replace earlier values; Vary: Origin is
// added beside any Vary the route set.
std::vector<HeaderEdit> cors_response_headers(std::string_view origin);

}  // namespace corvanel::api::remote
