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
  if (head.version() >= 11) {
    auto hosts = head.equal_range(http::field::host);
    if (std::distance(hosts.first, hosts.second) != 1)
      return std::pair(400, std::string("bad request: exactly one Host header is required"));
  }
  return std::nullopt;
}

}  // namespace corvanel::net
