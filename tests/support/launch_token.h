#pragma once
// The launch token the route tests start their core with and send as the bearer, and the
// request that carries it.

#include "net/http.h"

#include <optional>
#include <string>

namespace corvanel::testing {

inline const std::string kLaunch(64, 'e');

// A request to the core with the launch token as its bearer, and `content_type` when given.
inline net::Request launch_request(std::string method, std::string target, std::string body = {},
                                   std::optional<std::string> content_type = std::nullopt) {
  net::Headers headers;
  headers.set("Authorization", "Bearer " + kLaunch);
  if (content_type) headers.set("Content-Type", *content_type);
  return net::Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
}

}  // namespace corvanel::testing
