#include "net/request_framing.h"

#include "net/http_text.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace corvanel::net {

namespace http = boost::beast::http;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986: unreserved and sub-delims characters.
bool is_unreserved_or_sub_delim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A reg-name or an IPv4 address (RFC 3986 host), not empty.
bool is_reg_name(std::string_view host) {
  if (host.empty()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || !is_hex_digit(host[i + 1]) || !is_hex_digit(host[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved_or_sub_delim(host[i])) {
      return false;
    }
  }
  return true;
}

// Between the brackets of an IP-literal: an IPv6 address's characters, or an IPvFuture.
bool is_ip_literal(std::string_view inside) {
  if (inside.empty()) return false;
  if (inside[0] == 'v' || inside[0] == 'V') {
    auto dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    if (!std::all_of(inside.begin() + 1, inside.begin() + static_cast<std::ptrdiff_t>(dot), is_hex_digit)) return false;
    return std::all_of(inside.begin() + static_cast<std::ptrdiff_t>(dot) + 1, inside.end(),
                       [](char c) { return c == ':' || is_unreserved_or_sub_delim(c); });
  }
  return std::all_of(inside.begin(), inside.end(), [](char c) { return c == ':' || c == '.' || is_hex_digit(c); });
}

// An authority as an http(s) URI has it (RFC 3986, no user information): a host that is not
// empty, then ":" and a port of digits, or nothing.
bool is_host_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || !is_ip_literal(authority.substr(1, close - 1))) return false;
    host = {};
    port = authority.substr(close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!host.empty() && !is_reg_name(host)) return false;
  if (host.empty() && !authority.starts_with('[')) return false;
  if (port.empty()) return true;
  return port[0] == ':' && std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::pair<int, std::string>> request_framing_fault(const http::request_header<>& head) {
  auto codings = head.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second) {
    // HTTP/1.0 has no transfer codings: a recipient before this server may have read the
    // body by its length or to the close, and bytes after a chunked end would run as a
    // request nobody sent.
    if (head.version() < 11) return std::pair(400, std::string("bad request: Transfer-Encoding in a version 1.0 request"));
    if (head.find(http::field::content_length) != head.end())
      return std::pair(400, std::string("bad request: both Transfer-Encoding and Content-Length"));
    std::vector<std::string_view> list;
    for (auto it = codings.first; it != codings.second; ++it) {
      for (auto coding : split_field_list(it->value())) list.push_back(coding);
    }
    auto chunked = [](std::string_view c) { return iequals_ascii(c, "chunked"); };
    if (list.empty() || !chunked(list.back()) || std::count_if(list.begin(), list.end(), chunked) != 1)
      return std::pair(400, std::string("bad request: the final transfer coding must be chunked"));
    if (list.size() > 1) return std::pair(501, std::string("transfer coding not supported"));
  }
  if (head.version() >= 11) {
    auto hosts = head.equal_range(http::field::host);
    if (std::distance(hosts.first, hosts.second) != 1)
      return std::pair(400, std::string("bad request: exactly one Host header is required"));
  }
  // Only a path or an absolute URI is served: a tunnel (CONNECT host:port) or the server as a
  // whole ("*", of OPTIONS or any method) is not, and is refused as nginx refuses it.
  if (head.method() == http::verb::connect)
    return std::pair(400, std::string("bad request: CONNECT is not served"));
  if (auto absolute = absolute_target(head.target())) {
    // It names the host in place of the Host header, which the server then ignores: read by
    // the authority's syntax, so that "http://host#x/" names no host "host#x".
    if (!is_host_authority(absolute->authority))
      return std::pair(400, std::string("bad request: the request target names no host"));
  } else if (!head.target().starts_with('/')) {
    return std::pair(400, std::string("bad request: the request target is neither a path nor an absolute URI"));
  }
  return std::nullopt;
}

RequestLineStart prepare_request_line(std::span<char> bytes, std::size_t limit) {
  constexpr int kMaxEmptyLines = 8;
  RequestLineStart start;
  for (int i = 0; i < kMaxEmptyLines && bytes.size() - start.skip >= 2 && bytes[start.skip] == '\r' &&
                  bytes[start.skip + 1] == '\n';
       ++i)
    start.skip += 2;
  auto line = bytes.subspan(start.skip);
  if (line.empty() || (line.size() == 1 && line[0] == '\r')) return start;  // an empty line may still come
  auto end = std::find(line.begin(), line.end(), '\n');
  if (end == line.end()) {
    start.ready = line.size() >= limit;
    return start;
  }
  std::string_view text(line.data(), static_cast<std::size_t>(end - line.begin()));
  if (text.ends_with('\r')) text.remove_suffix(1);
  constexpr std::string_view kVersion = " HTTP/1.";
  if (text.size() > kVersion.size() && text.substr(text.size() - kVersion.size() - 1, kVersion.size()) == kVersion) {
    char& minor = line[text.size() - 1];
    if (minor >= '2' && minor <= '9') minor = '1';
  }
  start.ready = true;
  return start;
}

std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
  auto colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  auto scheme = target.substr(0, colon);
  if (!iequals_ascii(scheme, "http") && !iequals_ascii(scheme, "https")) return std::nullopt;
  auto after = target.substr(colon + 3);
  auto end = std::min(after.find('/'), after.find('?'));
  if (end == std::string_view::npos) end = after.size();
  return AbsoluteTarget{after.substr(0, end), after.substr(end)};
}

std::string AbsoluteTarget::origin_form() const {
  if (rest.starts_with('/')) return std::string(rest);
  return "/" + std::string(rest);
}

}  // namespace corvanel::net
