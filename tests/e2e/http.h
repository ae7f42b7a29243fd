#pragma once
// A small blocking HTTP/1.1 client for end-to-end tests against 127.0.0.1: one request per
// connection ("Connection: close"), the answer read to its end (chunked bodies decoded).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::e2e {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// nullopt when the connection fails or the answer does not arrive whole within `limit`.
std::optional<HttpResponse> http_request(std::uint16_t port, const HttpRequest& request,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvanel::e2e
