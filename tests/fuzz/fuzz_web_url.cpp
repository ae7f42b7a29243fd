// The browser-rules URL parser on any text, alone and against a base. The input is an address,
// optionally a line feed and a reference read against it. What parses is stable: its href reads
// back as itself with the same parts, the parts are the href's pieces, and nothing that a
// request line or a Host header cannot carry is left unencoded in the host, path or query.
#include "fuzz/fuzz_check.h"
#include "net/url.h"
#include "net/web_url.h"

#include <boost/asio/ip/address.hpp>

using namespace corvanel;

namespace {

bool web_fuzz_printable(char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f; }

// The web tools hand an http(s) href to the HTTP client, which reads it again by its own rules:
// when it accepts the href it must connect to the host and port this parser read (the guard
// refuses a disagreement; this finds one).
void check_client_reading(const net::WebUrl& url) {
  if ((url.scheme() != "http" && url.scheme() != "https") || url.hostname().empty()) return;
  auto client = net::Url::parse(url.href());
  if (!client) return;
  FUZZ_REQUIRE(client->scheme() == url.scheme());
  FUZZ_REQUIRE(client->port() == url.port_number());
  FUZZ_REQUIRE(client->host_is_ip() == url.host_is_ip());
  if (url.host_is_ip()) {
    std::string_view literal = url.hostname();
    if (literal.starts_with('[')) literal = literal.substr(1, literal.size() - 2);
    FUZZ_REQUIRE(boost::asio::ip::make_address(std::string(literal)) == boost::asio::ip::make_address(client->host()));
  } else {
    FUZZ_REQUIRE(client->host() == url.hostname());
  }
}

void check_web_url(const net::WebUrl& url) {
  auto again = net::WebUrl::parse(url.href());
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->href() == url.href());
  FUZZ_REQUIRE(again->hostname() == url.hostname());
  FUZZ_REQUIRE(again->port() == url.port());
  FUZZ_REQUIRE(again->pathname() == url.pathname());
  FUZZ_REQUIRE(again->search() == url.search());
  FUZZ_REQUIRE(again->hash() == url.hash());
  FUZZ_REQUIRE(url.href().starts_with(std::string(url.scheme()) + ":"));
  FUZZ_REQUIRE(url.href().find(url.pathname()) != std::string::npos);
  FUZZ_REQUIRE(url.href().ends_with(url.hash()));
  for (char c : url.scheme()) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
  for (char c : url.hostname()) FUZZ_REQUIRE(web_fuzz_printable(c));
  if (url.is_special()) {
    for (char c : url.pathname()) FUZZ_REQUIRE(web_fuzz_printable(c));
    for (char c : url.search()) FUZZ_REQUIRE(web_fuzz_printable(c));
    for (char c : url.hostname()) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
  }
  if (!url.port().empty()) FUZZ_REQUIRE(std::to_string(url.port_number()) == url.port());
  check_client_reading(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  std::size_t line_end = text.find('\n');
  auto url = net::WebUrl::parse(text.substr(0, line_end));
  if (!url) {
    FUZZ_REQUIRE(!url.error().empty());
    return 0;
  }
  check_web_url(*url);
  if (line_end == std::string_view::npos) return 0;
  auto resolved = net::WebUrl::parse(text.substr(line_end + 1), &*url);
  if (resolved) check_web_url(*resolved);
  // Building on it keeps it stable too.
  url->append_path_segment(text.substr(line_end + 1));
  check_web_url(*url);
  return 0;
}
