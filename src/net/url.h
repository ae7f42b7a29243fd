#pragma once
// Absolute addresses as the HTTP client needs them: parsed by the RFC 3986 grammar,
// normalised (scheme and host lower-cased, percent-encoding and dot segments normalised),
// split into the parts a request is made of, resolved against a base for redirects, and
// shown for messages as their origin alone (no user info, path or query, which may carry keys).
//
//   auto url = net::Url::parse("https://Example.com/a/../b?q=1");
//   url->text()   -> "https://example.com/b?q=1"
//   url->target() -> "/b?q=1"      url->port() -> 443
//   url->resolve("/next")->text() -> "https://example.com/next"
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvanel::net {

struct UrlError {
  std::string message;
};

class Url {
 public:
  // Fails on anything but an absolute URL with a scheme, and on hosts this client cannot
  // contact as written (percent-encoded names, IPvFuture literals, ports above 65535).
  static std::expected<Url, UrlError> parse(std::string_view text);
  // The empty URL (no scheme, no host), a placeholder until one is parsed.
  Url() = default;

  // Resolves a reference (absolute or relative, as in a Location header) against this URL;
  // an empty reference gives this URL without its fragment.
  std::expected<Url, UrlError> resolve(std::string_view reference) const;

  const std::string& text() const { return text_; }
  // Lower case, without the colon.
  const std::string& scheme() const { return scheme_; }
  // Lower-case name or the address's standard text (IPv6 without brackets); may be empty.
  const std::string& host() const { return host_; }
  bool host_is_ip() const { return host_is_ip_; }
  // The host names this machine: an IP literal in 127.0.0.0/8 or ::1 (an IPv4-mapped IPv6
  // address by the IPv4 rule), or the name "localhost" with or without its trailing dot.
  // Any other name is not, whatever it looks like ("127.example.org") or resolves to.
  bool host_is_loopback() const;
  // The explicit port, else 80 for http and 443 for https, else 0.
  std::uint16_t port() const { return port_; }
  // Path (at least "/") and query, as sent in the request line; never the fragment.
  const std::string& target() const { return target_; }
  // The Host header value: the host (IPv6 in brackets) and the port when it is not the default.
  std::string host_header() const;
  // scheme://host[:port], for messages and logs.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  bool host_is_ip_ = false;
  bool default_port_ = true;
  std::uint16_t port_ = 0;
  std::string target_;
};

}  // namespace corvanel::net
