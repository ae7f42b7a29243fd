#pragma once
// URLs as browsers read them (the WHATWG URL standard): the address a model or a web page gives
// is read the way a browser would read it, so "http://2130706433/", "http://0x7f.1/" and
// "http://[::ffff:7f00:1]/" all name 127.0.0.1, and "HTTP://EXAMPLE.com:80/a/./b/../c" is
// "http://example.com/a/c". International names go through IDNA (UTS #46, non-transitional)
// to their ASCII form. The serialised href is what the HTTP client (net::Url) is handed.
//
//   auto url = net::WebUrl::parse("https://Bücher.example/a b?x=1#f");
//   url->href()     -> "https://xn--bcher-kva.example/a%20b?x=1#f"
//   url->hostname() -> "xn--bcher-kva.example"      url->search() -> "?x=1"
//   auto next = net::WebUrl::parse("../c", &*url);  // relative to a base
//
// Invalid UTF-8 in the input reads as U+FFFD, as a browser's decoder would give it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::net {

class WebUrl {
 public:
  // Parses `input` by the URL standard, against `base` when given; the error is the parser's
  // reason as a short text ("invalid URL", "invalid host", ...).
  static std::expected<WebUrl, std::string> parse(std::string_view input, const WebUrl* base = nullptr);

  const std::string& href() const { return href_; }
  std::string_view scheme() const { return scheme_; }  // lower case, no ':'
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // The serialised host: IPv6 in brackets, IPv4 dotted; empty if none.
  std::string_view hostname() const { return host_ ? std::string_view(*host_) : std::string_view(); }
  // Empty when default or absent.
  std::string_view port() const { return port_text_; }
  std::string_view pathname() const { return pathname_; }
  std::string_view search() const { return search_; }  // "?" and the query; empty when none or empty
  std::string_view hash() const { return hash_; }      // "#" and the fragment; empty when none or empty
  bool has_opaque_path() const { return opaque_path_.has_value(); }  // "cannot take path segments"
  bool is_special() const;
  // The port to connect to: the explicit one, else the scheme's default (0 when it has none).
  std::uint16_t port_number() const;
  // Whether the host is an IPv4 or IPv6 address (not a name).
  bool host_is_ip() const { return host_ip_; }

  // Appends one path segment, percent-encoded so that it stays one segment ("/", "\" and "%"
  // too). A trailing empty segment ("https://a/b/") is replaced rather than kept before it.
  // The dot segments "." and ".." are skipped: no address can carry them as a segment (a
  // parser reads "%2E%2E" as ".." again). Does nothing on an opaque path.
  void append_path_segment(std::string_view segment);
  // Replaces the query with the pairs, application/x-www-form-urlencoded (space as "+");
  // no pairs remove the query.
  void set_query_pairs(std::span<const std::pair<std::string, std::string>> pairs);

  friend bool operator==(const WebUrl& a, const WebUrl& b) { return a.href_ == b.href_; }

 private:
  friend struct WebUrlParser;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  bool host_ip_ = false;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  std::string href_;
  std::string port_text_;
  std::string pathname_;
  std::string search_;
  std::string hash_;
};

// Percent-encodes `text` as a component of a URL (the standard's component set: everything
// but ASCII letters, digits and "-._~!'()*"), for callers that build addresses by hand.
std::string percent_encode_component(std::string_view text);

}  // namespace corvanel::net
