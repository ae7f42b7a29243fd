#pragma once
// A small blocking HTTP/1.1 client for end-to-end tests against 127.0.0.1: one request per
// connection ("Connection: close"), over plain TCP or TLS trusting a given certificate file.
// `http_request` reads the answer to its end (chunked bodies decoded); `HttpStream` answers
// once the head is in and then waits for the body to end (an event stream).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A request as a paired device sends it: its token as the bearer, a body as JSON.
HttpRequest device_request(std::string method, std::string target, const std::string& token, std::string body = {});
// A device's POST of one file as the form part `field` (text/markdown), as a page uploads it.
HttpRequest device_file_upload(std::string target, const std::string& token, const std::string& field,
                               const std::string& name, const std::string& content);

// HTTPS instead of plain HTTP: the server's certificate must chain to a certificate of
// `ca_file` (PEM; a self-signed server certificate is its own) and carry `host`, which is
// also sent as the server name and the Host header.
struct TlsTrust {
  std::filesystem::path ca_file;
  std::string host = "localhost";
};

// nullopt when the connection or the TLS handshake fails or the answer does not arrive whole
// within `limit`.
std::optional<HttpResponse> http_request(std::uint16_t port, const HttpRequest& request,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10),
                                         const std::optional<TlsTrust>& tls = std::nullopt);

namespace detail {
class Connection;
}  // namespace detail

class HttpStream {
 public:
  // nullopt when the connection fails or the response head does not arrive within `limit`.
  static std::optional<HttpStream> open(std::uint16_t port, const HttpRequest& request,
                                        std::chrono::milliseconds limit,
                                        const std::optional<TlsTrust>& tls = std::nullopt);
  HttpStream(HttpStream&&) noexcept;
  ~HttpStream();

  // Status and headers; the body is not read here.
  const HttpResponse& head() const { return head_; }

  // Reads until the server ends the body: true when it ended whole (the last chunk of a
  // chunked body, else the connection's end), false when `limit` passed or the connection
  // broke first.
  bool wait_end(std::chrono::milliseconds limit);
  // Reads until the body read so far (of a chunked body, its whole chunks) holds `text`: true
  // when it does, false when `limit` passed or the body ended first. For streams that stay open.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit);
  // The body bytes read so far, as sent (chunk framing included).
  const std::string& raw_body() const { return raw_body_; }

 private:
  HttpStream(std::unique_ptr<detail::Connection> connection, HttpResponse head, std::string raw_body);

  std::unique_ptr<detail::Connection> connection_;
  HttpResponse head_;
  std::string raw_body_;
};

}  // namespace corvanel::e2e
