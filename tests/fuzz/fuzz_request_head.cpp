// The server's request-head rules on any bytes: Beast's parser as the server sets it up, then
// the framing checks (Transfer-Encoding, Content-Length, Host), then the request the handler
// would get. A head that passes the checks has one certain body framing and one Host; every
// field that reaches a handler has a token name and a value that cannot break a message apart.
#include "base/unicode.h"
#include "fuzz/fuzz_check.h"
#include "net/http.h"
#include "net/http_text.h"
#include "net/request_framing.h"
#include "net/server.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <string>
#include <string_view>

using namespace corvanel;
namespace http = boost::beast::http;

namespace {

void check_text_rules(std::string_view text) {
  for (std::string_view member : net::split_field_list(text)) {
    FUZZ_REQUIRE(!member.empty());
    FUZZ_REQUIRE(member.front() != ' ' && member.front() != '\t');
    FUZZ_REQUIRE(member.back() != ' ' && member.back() != '\t');
    FUZZ_REQUIRE(member.find(',') == std::string_view::npos);
  }
  for (const auto& [name, value] : net::parse_form_urlencoded(text)) {
    FUZZ_REQUIRE(base::is_valid_utf8(name));
    FUZZ_REQUIRE(base::is_valid_utf8(value));
  }
  FUZZ_REQUIRE(net::percent_decode(text).size() <= text.size());
  if (net::is_http_token(text)) FUZZ_REQUIRE(net::is_field_value(text) && !text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_text_rules(text);

  // The server drops empty lines before the request line and mends a later minor version
  // before its parser sees the bytes; it waits for more while the line is not whole.
  const std::size_t header_limit = net::ServerOptions{}.header_limit;
  std::string bytes(text);
  const net::RequestLineStart start = net::prepare_request_line({bytes.data(), bytes.size()}, header_limit);
  FUZZ_REQUIRE(start.skip <= bytes.size());
  FUZZ_REQUIRE(bytes.size() == text.size());
  if (!start.ready) return 0;
  const std::string_view message = std::string_view(bytes).substr(start.skip);

  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_header_done() && used < message.size()) {
    std::size_t n = parser.put(boost::asio::buffer(message.data() + used, message.size() - used), ec);
    if (n == 0 && !ec) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return 0;

  const auto& head = parser.get();
  // An absolute-form target splits into an authority and a path the handler can route.
  if (const auto absolute = net::absolute_target(head.target())) {
    const std::string_view target = head.target();
    FUZZ_REQUIRE(absolute->authority.size() + absolute->rest.size() <= target.size());
    FUZZ_REQUIRE(absolute->origin_form().starts_with('/'));
  }
  auto fault = net::request_framing_fault(head);
  if (fault) {
    FUZZ_REQUIRE(fault->first == 400 || fault->first == 501);
    FUZZ_REQUIRE(!fault->second.empty());
    return 0;
  }
  auto codings = head.equal_range(http::field::transfer_encoding);
  bool has_coding = codings.first != codings.second;
  bool has_length = head.find(http::field::content_length) != head.end();
  FUZZ_REQUIRE(!(has_coding && has_length));
  if (has_coding) {
    std::vector<std::string_view> list;
    for (auto it = codings.first; it != codings.second; ++it) {
      for (auto coding : net::split_field_list(it->value())) list.push_back(coding);
    }
    FUZZ_REQUIRE(list.size() == 1 && net::iequals_ascii(list[0], "chunked"));
    FUZZ_REQUIRE(parser.chunked());
  }
  if (head.version() >= 11) FUZZ_REQUIRE(head.count(http::field::host) == 1);
  if (has_length) FUZZ_REQUIRE(parser.content_length().has_value());

  // The request as the server builds it for the handler.
  net::Request req;
  req.method = std::string(head.method_string());
  req.set_target(std::string(head.target()));
  for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  FUZZ_REQUIRE(net::is_http_token(req.method));
  FUZZ_REQUIRE(net::is_field_value(req.target));
  FUZZ_REQUIRE(!req.path.empty() && req.path.find('?') == std::string::npos);
  FUZZ_REQUIRE(req.target.starts_with(req.path) || (req.path == "/" && (req.target.empty() || req.target.starts_with('?'))));
  for (const auto& [name, value] : req.headers) {
    FUZZ_REQUIRE(net::is_http_token(name));
    FUZZ_REQUIRE(net::is_field_value(value));
    FUZZ_REQUIRE(req.headers.get(name).has_value());
  }
  for (const auto& [name, value] : req.query_pairs()) {
    FUZZ_REQUIRE(base::is_valid_utf8(name) && base::is_valid_utf8(value));
  }
  (void)req.query_value("id");
  return 0;
}
