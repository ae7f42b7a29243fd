#include "e2e/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>

namespace corvanel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// nullopt until the whole chunked body (its last chunk included) is in `body`.
std::optional<std::string> decode_chunked(std::string_view body) {
  std::string out;
  for (;;) {
    auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    auto line = body.substr(0, line_end);
    if (std::from_chars(line.data(), line.data() + line.size(), size, 16).ec != std::errc{}) return std::nullopt;
    body.remove_prefix(line_end + 2);
    if (size == 0) return out;
    if (body.size() < size + 2) return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// The data of the whole chunks at the start of `body`.
std::string decode_whole_chunks(std::string_view body) {
  std::string out;
  for (;;) {
    auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return out;
    std::size_t size = 0;
    auto line = body.substr(0, line_end);
    if (std::from_chars(line.data(), line.data() + line.size(), size, 16).ec != std::errc{}) return out;
    body.remove_prefix(line_end + 2);
    if (size == 0 || body.size() < size + 2) return out;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// The status line and header fields, without the blank line that ends them.
std::optional<HttpResponse> parse_head(std::string_view head) {
  HttpResponse response;
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
  auto status = status_line.substr(9, 3);
  if (std::from_chars(status.data(), status.data() + status.size(), response.status).ec != std::errc{}) {
    return std::nullopt;
  }
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    auto line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return response;
}

bool is_chunked(const HttpResponse& response) {
  auto encoding = response.header("Transfer-Encoding");
  return encoding && iequals(*encoding, "chunked");
}

std::optional<HttpResponse> parse(const std::string& raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  auto response = parse_head(std::string_view(raw.data(), head_end));
  if (!response) return std::nullopt;
  std::string_view body(raw.data() + head_end + 4, raw.size() - head_end - 4);
  if (is_chunked(*response)) {
    auto decoded = decode_chunked(body);
    if (!decoded) return std::nullopt;
    response->body = std::move(*decoded);
  } else {
    response->body = body;
  }
  return response;
}

std::string request_text(const HttpRequest& request, std::string_view host, std::uint16_t port) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + std::string(host) + ":" +
                    std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  return out + "\r\n" + request.body;
}

}  // namespace

namespace detail {

// One TCP connection to 127.0.0.1, with TLS on top when asked.
class Connection {
 public:
  static std::unique_ptr<Connection> open(std::uint16_t port, const std::optional<TlsTrust>& tls,
                                          std::chrono::milliseconds limit) {
    std::unique_ptr<Connection> c(new Connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (c->fd_ < 0) return nullptr;
    // Bounds every blocking step (the TLS handshake too); reads also wait in `poll`.
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
    if (tls && !c->start_tls(*tls)) return nullptr;
    return c;
  }

  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                              : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what arrives to `out`: true when bytes came, false at the end of the stream or
  // on an error or time-out (`ended` tells the end apart).
  bool read_some(std::string& out, Clock::time_point deadline, bool& ended) {
    ended = false;
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      if (!wait_readable(deadline)) return false;
    }
    char buffer[8192];
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      ended = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
      return false;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
      ended = n == 0;
      return n > 0;
    }
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}

  bool start_tls(const TlsTrust& trust) {
    // A TLS write to a peer that has gone must fail, not end the test program.
    static std::once_flag sigpipe;
    std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A server that closes without close_notify still ends the body.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_load_verify_locations(ctx_, trust.ca_file.c_str(), nullptr) != 1) return false;
    ssl_ = SSL_new(ctx_);
    return ssl_ != nullptr && SSL_set_tlsext_host_name(ssl_, trust.host.c_str()) == 1 &&
           SSL_set1_host(ssl_, trust.host.c_str()) == 1 && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }

  bool wait_readable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A connection with the request sent; none when connecting, the handshake or the send failed.
std::unique_ptr<Connection> send_request(std::uint16_t port, const HttpRequest& request,
                                         std::chrono::milliseconds limit, const std::optional<TlsTrust>& tls) {
  auto connection = Connection::open(port, tls, limit);
  if (!connection || !connection->send_all(request_text(request, tls ? tls->host : "127.0.0.1", port))) return nullptr;
  return connection;
}

}  // namespace detail

using detail::send_request;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<HttpResponse> http_request(std::uint16_t port, const HttpRequest& request,
                                         std::chrono::milliseconds limit, const std::optional<TlsTrust>& tls) {
  auto deadline = Clock::now() + limit;
  auto connection = send_request(port, request, limit, tls);
  if (!connection) return std::nullopt;
  std::string raw;
  bool ended = false;
  while (connection->read_some(raw, deadline, ended)) {
  }
  if (!ended) return std::nullopt;  // time-out or reset
  return parse(raw);
}

std::optional<HttpStream> HttpStream::open(std::uint16_t port, const HttpRequest& request,
                                           std::chrono::milliseconds limit, const std::optional<TlsTrust>& tls) {
  auto deadline = Clock::now() + limit;
  auto connection = send_request(port, request, limit, tls);
  if (!connection) return std::nullopt;
  std::string raw;
  bool ended = false;
  while (raw.find("\r\n\r\n") == std::string::npos) {
    if (!connection->read_some(raw, deadline, ended)) return std::nullopt;
  }
  auto head_end = raw.find("\r\n\r\n");
  auto head = parse_head(std::string_view(raw.data(), head_end));
  if (!head) return std::nullopt;
  return HttpStream(std::move(connection), std::move(*head), raw.substr(head_end + 4));
}

HttpStream::HttpStream(std::unique_ptr<detail::Connection> connection, HttpResponse head, std::string raw_body)
    : connection_(std::move(connection)), head_(std::move(head)), raw_body_(std::move(raw_body)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

bool HttpStream::wait_end(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  bool chunked = is_chunked(head_);
  bool ended = false;
  for (;;) {
    if (chunked && decode_chunked(raw_body_)) return true;
    if (!connection_->read_some(raw_body_, deadline, ended)) return ended && !chunked;
  }
}

bool HttpStream::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  bool chunked = is_chunked(head_);
  bool ended = false;
  for (;;) {
    const std::string body = chunked ? decode_whole_chunks(raw_body_) : raw_body_;
    if (body.find(text) != std::string::npos) return true;
    if (!connection_->read_some(raw_body_, deadline, ended)) return false;
  }
}

HttpRequest device_file_upload(std::string target, const std::string& token, const std::string& field,
                               const std::string& name, const std::string& content) {
  const std::string boundary = "e2eUpload";
  HttpRequest request{"POST", std::move(target), {}, ""};
  request.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
                 "\"\r\nContent-Type: text/markdown\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  return request;
}

HttpRequest device_request(std::string method, std::string target, const std::string& token, std::string body) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  return request;
}

}  // namespace corvanel::e2e
