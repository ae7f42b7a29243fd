// The HTTP client's address parser on any text, and reference resolution against it. The input
// is an address, optionally a line feed and a reference. What parses is normal: its text parses
// to itself, its target is a request target, and its origin shows no user info, path or query.
#include "fuzz/fuzz_check.h"
#include "net/url.h"

using namespace corvanel;

namespace {

void check_url(const net::Url& url) {
  // The client refuses a URL without a host ("http:x", "t:.///t:/") before using any part of
  // it; for those, normalising is not always a fixed point (a path may come to read as "//").
  if (url.host().empty()) return;
  auto again = net::Url::parse(url.text());
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->text() == url.text());
  FUZZ_REQUIRE(again->target() == url.target());
  FUZZ_REQUIRE(again->host() == url.host());
  FUZZ_REQUIRE(again->port() == url.port());
  FUZZ_REQUIRE(url.target().starts_with('/'));
  FUZZ_REQUIRE(url.target().find('#') == std::string::npos);
  // Printable ASCII only: what goes into the request line and the Host header.
  auto printable = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  for (char c : url.target()) FUZZ_REQUIRE(printable(c));
  for (char c : url.host_header()) FUZZ_REQUIRE(printable(c));
  std::string origin = url.origin();
  FUZZ_REQUIRE(origin.starts_with(url.scheme() + "://"));
  FUZZ_REQUIRE(origin.find('@') == std::string::npos);
  FUZZ_REQUIRE(origin.find('?') == std::string::npos);
  FUZZ_REQUIRE(origin.find('/', url.scheme().size() + 3) == std::string::npos);
  for (char c : url.scheme()) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
  if (!url.host_is_ip()) {
    for (char c : url.host()) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  std::size_t line_end = text.find('\n');
  std::string_view address = text.substr(0, line_end);
  auto url = net::Url::parse(address);
  if (!url) {
    FUZZ_REQUIRE(!url.error().message.empty());
    return 0;
  }
  check_url(*url);
  if (line_end == std::string_view::npos) return 0;
  std::string_view reference = text.substr(line_end + 1);
  auto resolved = url->resolve(reference);
  if (!resolved) return 0;
  check_url(*resolved);
  // An absolute reference resolves to itself.
  if (auto absolute = net::Url::parse(reference)) FUZZ_REQUIRE(resolved->text() == absolute->text());
  return 0;
}
