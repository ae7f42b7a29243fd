#include "net/request_framing.h"

#include "net/http_text.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace corvanel::net {

namespace http = boost::beast::http;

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
  auto hosts = head.equal_range(http::field::host);
  if (head.version() >= 11 && std::distance(hosts.first, hosts.second) != 1)
    return std::pair(400, std::string("bad request: exactly one Host header is required"));
  // A Host that names no host ("", "a b", "h/x", "u@h", ":80") is refused, in an HTTP/1.0
  // request too: whatever reads the host from it next would read something else. In the words
  // the MCP servers' own Host screen uses, which it thus never meets on a connection.
  for (auto host = hosts.first; host != hosts.second; ++host) {
    if (!is_visible_ascii(host->value())) return std::pair(400, std::string("Bad Request: Invalid Host header encoding"));
    if (!authority_host(host->value())) return std::pair(400, std::string("Bad Request: Invalid Host header"));
  }
  // Only a path or an absolute URI is served: a tunnel (CONNECT host:port) or the server as a
  // whole ("*", of OPTIONS or any method) is not, and is refused as nginx refuses it.
  if (head.method() == http::verb::connect)
    return std::pair(400, std::string("bad request: CONNECT is not served"));
  if (auto absolute = absolute_target(head.target())) {
    // It names the host in place of the Host header, which the server then ignores: read by
    // the authority's syntax, so that "http://host#x/" names no host "host#x".
    if (!authority_host(absolute->authority))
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
