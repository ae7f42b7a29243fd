/*
 * Checks the guard that decides which addresses a web fetch may connect to. Tests go from the
 * label of a single address, through URLs with literal and resolved hosts, to whole redirect
 * chains and the capped reading of a body. Most go through guard_test_fetch, which parses the
 * text, runs the guarded fetch to its end on the runtime and returns either the response or the
 * refusal text. Name answers come from hooks, so a test can choose what a host resolves to, even
 * differently from one hop to the next.
 */
#include "tools/web/guard.h"

#include "base/async/runtime.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace corvanel::tools::web {
namespace {

namespace ip = boost::asio::ip;

// Built outside the handlers: g++ 12 miscompiles a braced header list inside a coroutine.
testing::FakeHeaders guard_location(std::string location) { return {{"Location", std::move(location)}}; }

// No test reaches another machine: names resolve only through the table given here, and the
// last filter refuses every address but loopback.
GuardHooks guard_test_hooks(std::map<std::string, std::vector<std::string>> names = {}) {
  GuardHooks hooks;
  // The table is captured by value because the hook is still called after this function has
  // returned.
  hooks.resolve_name = [names](const std::string& host, std::uint16_t)
      -> std::expected<std::vector<ip::address>, std::string> {
    auto found = names.find(host);
    // A host missing from the table is a failed lookup, while a host listed with no addresses is a
    // successful one with an empty answer. The guard words the two differently.
    if (found == names.end()) return std::unexpected("unknown test host");
    std::vector<ip::address> out;
    for (const auto& text : found->second) out.push_back(ip::make_address(text));
    return out;
  };
  hooks.last_filter = [](const ip::address& address) { return address.is_loopback(); };
  return hooks;
}

std::expected<net::ClientResponse, std::string> guard_test_fetch(base::Runtime& runtime, std::string_view text,
                                                                 GuardHooks hooks, bool allow_loopback = false) {
  auto url = net::WebUrl::parse(text);
  // The prefix keeps a parse failure apart from a refusal by the guard, so it can't match an
  // expected refusal by accident.
  if (!url) return std::unexpected("unparsed: " + url.error());
  return runtime.block_on(guarded_fetch(*url, std::chrono::seconds(10), FetchPolicy{.allow_loopback = allow_loopback},
                                        "corvanel-test", {{"Accept", "text/html"}}, std::move(hooks)));
}

TEST(UrlGuard, LabelsEveryNonPublicRange) {
  struct Case {
    std::string address;
    std::string label;  // empty: public
  };
  const std::vector<Case> table = {
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"0.1.2.3", "this-network / unspecified (0.0.0.0/8)"},
      {"10.0.0.1", "private (RFC 1918)"},
      {"172.31.255.255", "private (RFC 1918)"},
      {"172.32.0.1", ""},
      {"192.168.1.1", "private (RFC 1918)"},
      {"100.64.0.1", "carrier-grade NAT (100.64.0.0/10)"},
      {"100.128.0.1", ""},
      {"169.254.169.254", "link-local (169.254.0.0/16)"},
      {"192.0.0.8", "IETF protocol assignments (192.0.0.0/24)"},
      {"192.0.2.1", "documentation (192.0.2.0/24)"},
      {"192.88.99.1", "6to4 relay anycast (192.88.99.0/24)"},
      {"198.19.0.1", "benchmarking (198.18.0.0/15)"},
      {"198.51.100.1", "documentation (198.51.100.0/24)"},
      {"203.0.113.1", "documentation (203.0.113.0/24)"},
      {"224.0.0.1", "multicast (224.0.0.0/4)"},
      {"255.255.255.255", "reserved (240.0.0.0/4) / broadcast"},
      {"8.8.8.8", ""},
      {"::ffff:10.0.0.1", "private (RFC 1918)"},
      {"::ffff:8.8.8.8", ""},
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"::10.0.0.1", "IPv4-compatible (::/96, deprecated)"},
      {"100::1", "discard-only (100::/64)"},
      {"64:ff9b:1::1", "NAT64 local-use (64:ff9b:1::/48)"},
      {"64:ff9b::7f00:1", "loopback"},
      {"64:ff9b::a00:1", "private (RFC 1918)"},
      {"64:ff9b::808:808", ""},
      {"64:ff9b:2::1", "not global unicast (outside 2000::/3)"},
      {"2001:db8::1", "documentation (2001:db8::/32)"},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", "private (RFC 1918)"},  // Teredo client 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", ""},                    // Teredo client 8.8.8.8
      {"2002:a00:1::", "private (RFC 1918)"},                           // 6to4 of 10.0.0.1
      {"2002:7f00:1::", "loopback"},
      {"2002:808:808::", ""},
      {"3fff::1", "documentation (3fff::/20)"},
      {"3fff:1000::1", ""},
      {"ff02::1", "multicast (ff00::/8)"},
      {"fe80::1", "link-local (fe80::/10)"},
      {"fec0::1", "site-local (fec0::/10, deprecated)"},
      {"fd00::1", "unique local (fc00::/7)"},
      {"4000::1", "not global unicast (outside 2000::/3)"},
      {"2606:4700::1111", ""},
  };
  for (const auto& c : table) {
    auto label = ip_range_label(ip::make_address(c.address), false);
    EXPECT_EQ(label.value_or(""), c.label) << c.address;
  }
  // Loopback may be allowed; loopback carried in NAT64 or 6to4 never is.
  EXPECT_FALSE(ip_range_label(ip::make_address("127.0.0.1"), true));
  EXPECT_FALSE(ip_range_label(ip::make_address("::1"), true));
  // The IPv4-mapped form counts as the IPv4 address itself, so the allowance covers it.
  EXPECT_FALSE(ip_range_label(ip::make_address("::ffff:127.0.0.1"), true));
  EXPECT_EQ(ip_range_label(ip::make_address("64:ff9b::7f00:1"), true).value_or(""), "loopback");
  EXPECT_EQ(ip_range_label(ip::make_address("2002:7f00:1::"), true).value_or(""), "loopback");
}

TEST(UrlGuard, RefusesNonPublicLiteralsInEveryForm) {
  base::Runtime runtime(1);
  struct Case {
    std::string url;
    std::string error;
  };
  // The odd spellings all mean 127.0.0.1. 2130706433 is 0x7f000001 as one number, in 0x7f.1 the
  // last part fills the remaining three bytes, and 0177 is octal for 127. The message shows the
  // normalised URL, not the text that was typed. Likewise a9fe:a9fe behind the NAT64 prefix is
  // 169.254.169.254.
  const std::vector<Case> table = {
      {"http://127.0.0.1/", "refusing to fetch http://127.0.0.1/: the host address 127.0.0.1 is non-public (loopback)"},
      {"http://2130706433/x", "refusing to fetch http://127.0.0.1/x: the host address 127.0.0.1 is non-public (loopback)"},
      {"http://0x7f.1/", "refusing to fetch http://127.0.0.1/: the host address 127.0.0.1 is non-public (loopback)"},
      {"http://0177.0.0.1/", "refusing to fetch http://127.0.0.1/: the host address 127.0.0.1 is non-public (loopback)"},
      {"https://[::ffff:10.0.0.1]/",
       "refusing to fetch https://[::ffff:a00:1]/: the host address ::ffff:10.0.0.1 is non-public (private (RFC 1918))"},
      {"http://[2002:a00:1::]/",
       "refusing to fetch http://[2002:a00:1::]/: the host address 2002:a00:1:: is non-public (private (RFC 1918))"},
      {"http://[2001:0:4136:e378:8000:63bf:f5ff:fffe]/",
       "refusing to fetch http://[2001:0:4136:e378:8000:63bf:f5ff:fffe]/: the host address "
       "2001:0:4136:e378:8000:63bf:f5ff:fffe is non-public (private (RFC 1918))"},
      {"http://[64:ff9b::a9fe:a9fe]/latest",
       "refusing to fetch http://[64:ff9b::a9fe:a9fe]/latest: the host address 64:ff9b::a9fe:a9fe is non-public "
       "(link-local (169.254.0.0/16))"},
      {"http://[::1]:8080/", "refusing to fetch http://[::1]:8080/: the host address ::1 is non-public (loopback)"},
      {"http://0/", "refusing to fetch http://0.0.0.0/: the host address 0.0.0.0 is non-public "
                    "(this-network / unspecified (0.0.0.0/8))"},
      {"ftp://example.com/", "unsupported URL scheme ftp in redirect target ftp://example.com/"},
      {"http://a{b.test/", "refusing to fetch http://a{b.test/: the address reads differently to the HTTP client"},
  };
  for (const auto& c : table) {
    // The hooks know no names, so a row expecting a "non-public" message must be refused on its
    // literal address, without a lookup.
    auto response = guard_test_fetch(runtime, c.url, guard_test_hooks());
    // This has to be ASSERT: calling error() on an expected that holds a value is undefined
    // behaviour, so the test must stop first.
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error(), c.error) << c.url;
  }
}

TEST(UrlGuard, ChecksEveryAnswerOfANameAndEveryHopAnew) {
  base::Runtime runtime(1);
  // One public and one private answer: refused, naming the private one.
  auto mixed = guard_test_fetch(runtime, "http://mixed.test/",
                                guard_test_hooks({{"mixed.test", {"93.184.216.34", "10.0.0.7"}}}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "refusing to fetch http://mixed.test/: mixed.test resolves to a non-public address (10.0.0.7)");
  // The name localhost gets no special treatment: its answer is looked up and judged like that of
  // any other host.
  auto local = guard_test_fetch(runtime, "http://localhost/", guard_test_hooks({{"localhost", {"127.0.0.1"}}}));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "refusing to fetch http://localhost/: localhost resolves to a non-public address (127.0.0.1)");
  auto unknown = guard_test_fetch(runtime, "http://nowhere.test/", guard_test_hooks());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "could not resolve nowhere.test: unknown test host");
  // A lookup that succeeds without an address must end in an error too, since there is nothing to
  // check or connect to.
  auto empty = guard_test_fetch(runtime, "http://empty.test/", guard_test_hooks({{"empty.test", {}}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "could not resolve empty.test: no addresses");

  // A name whose second answer is unlike the first: the redirect's hop resolves again and is
  // refused before any connection to the new address.
  testing::FakeHttpServer server([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(302, "", guard_location("/second"));
  });
  // Atomic because the hook may run on a runtime thread while the test reads the count on its own.
  std::atomic<int> asked{0};
  GuardHooks hooks = guard_test_hooks();
  hooks.resolve_name = [&asked](const std::string&, std::uint16_t) -> std::expected<std::vector<ip::address>, std::string> {
    // The count is compared before it goes up: the first lookup sees 0 and gets loopback, each
    // later one gets the private address.
    return std::vector<ip::address>{ip::make_address(asked++ == 0 ? "127.0.0.1" : "10.0.0.1")};
  };
  const std::string start = "http://rebind.test:" + std::to_string(server.port()) + "/first";
  auto rebound = guard_test_fetch(runtime, start, hooks, /*allow_loopback=*/true);
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error(), "refusing to fetch http://rebind.test:" + std::to_string(server.port()) +
                                 "/second: rebind.test resolves to a non-public address (10.0.0.1)");
  // One lookup for each hop: a single one would mean that the first answer was reused for the
  // redirect.
  EXPECT_EQ(asked.load(), 2);
  // The server sees /first but not /second, so the refusal came before a second request was sent.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/first");
  EXPECT_EQ(server.requests()[0].header("Accept"), "text/html");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "corvanel-test");
}

TEST(UrlGuard, ARefusalQuotesALongAddressCutShort) {
  base::Runtime runtime(1);
  const std::string host(100000, 'a');
  auto refused = guard_test_fetch(runtime, "http://" + host + ".test/", guard_test_hooks({{host + ".test", {"10.0.0.7"}}}));
  ASSERT_FALSE(refused);
  const std::string shown = "http://" + host.substr(0, 193) + "\u2026";
  EXPECT_EQ(refused.error(), "refusing to fetch " + shown + ": " + host.substr(0, 200) +
                                 "\u2026 resolves to a non-public address (10.0.0.7)");
  auto literal = guard_test_fetch(runtime, "http://10.0.0.1/" + std::string(5000, 'p'), guard_test_hooks());
  ASSERT_FALSE(literal);
  // The path alone has 5000 characters, so a message under 400 bytes shows that the URL was
  // shortened here as well.
  EXPECT_LT(literal.error().size(), 400u) << literal.error().substr(0, 300);
  EXPECT_EQ(quoted_url("http://short/"), "http://short/");
}

TEST(UrlGuard, FollowsRedirectsItselfAndChecksEachTarget) {
  base::Runtime runtime(1);
  testing::FakeHttpServer server([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    const std::string& target = ex.request().target;
    if (target.starts_with("/chain/")) {
      // Skips the seven characters of "/chain/" and counts down, so /chain/3 takes three redirects
      // to reach the 200 at /chain/0.
      int left = std::stoi(target.substr(7));
      if (left == 0) co_return co_await ex.respond(200, "done");
      co_return co_await ex.respond(301, "", guard_location("/chain/" + std::to_string(left - 1)));
    }
    if (target == "/private") co_return co_await ex.respond(302, "", guard_location("http://10.0.0.1/admin"));
    if (target == "/ftp") co_return co_await ex.respond(302, "", guard_location("ftp://example.com/file"));
    // A redirect status without a Location header has nowhere to go, so the 302 itself is handed
    // back as the result.
    if (target == "/bare") co_return co_await ex.respond(302, "no location");
    // The target holds raw bytes outside ASCII. Such a redirect is not followed, and the caller
    // gets the 301.
    if (target == "/binary") co_return co_await ex.respond(301, "binary", guard_location("/caf\xC3\xA9"));
    if (target == "/empty") {
      // Counts requests to /empty across handler calls, which a plain local could not do. The
      // first is redirected with an empty Location, the next gets the 200.
      static std::atomic<int> seen{0};
      if (seen++ == 0) co_return co_await ex.respond(302, "", guard_location(""));
      co_return co_await ex.respond(200, "again");
    }
    co_await ex.respond(404, "missing");
  });
  auto base = "http://127.0.0.1:" + std::to_string(server.port());
  auto read = [&](net::ClientResponse& response) {
    return runtime.block_on(read_body_capped(response, 100));
  };

  auto ten = guard_test_fetch(runtime, base + "/chain/10", guard_test_hooks(), true);
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->status, 200);
  // The response carries the URL of the last hop, not the one the caller asked for.
  EXPECT_EQ(ten->url.text(), base + "/chain/0");
  auto body = read(*ten);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "done");  // readable after the hop's client is gone

  // Ten redirects are followed, from /chain/11 down to /chain/1. The eleventh points at /chain/0,
  // and the message names that target, which is not requested.
  auto eleven = guard_test_fetch(runtime, base + "/chain/11", guard_test_hooks(), true);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "too many redirects (more than 10) fetching " + base + "/chain/0");

  const auto before = server.requests().size();
  auto private_hop = guard_test_fetch(runtime, base + "/private", guard_test_hooks(), true);
  ASSERT_FALSE(private_hop);
  EXPECT_EQ(private_hop.error(),
            "refusing to fetch http://10.0.0.1/admin: the host address 10.0.0.1 is non-public (private (RFC 1918))");
  // Only /private itself reached the server.
  EXPECT_EQ(server.requests().size(), before + 1);

  auto ftp = guard_test_fetch(runtime, base + "/ftp", guard_test_hooks(), true);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), "unsupported URL scheme ftp in redirect target ftp://example.com/file");

  for (std::string path : {"/bare", "/binary"}) {
    auto kept = guard_test_fetch(runtime, base + path, guard_test_hooks(), true);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->status, path == "/bare" ? 302 : 301);
  }
  // An empty Location resolves to the current URL, so the same address is fetched a second time.
  auto again = guard_test_fetch(runtime, base + "/empty", guard_test_hooks(), true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);

  // Without loopback allowed, the local server itself is refused.
  auto refused = guard_test_fetch(runtime, base + "/chain/0", guard_test_hooks());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with("is non-public (loopback)")) << refused.error();
}

TEST(UrlGuard, ReadsABodyUpToItsCapExactly) {
  base::Runtime runtime(1);
  testing::FakeHttpServer server([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    // Any target but /five gets six bytes, one over the cap used below.
    co_await ex.respond(200, ex.request().target == "/five" ? "12345" : "123456");
  });
  auto base = "http://127.0.0.1:" + std::to_string(server.port());
  auto five = guard_test_fetch(runtime, base + "/five", guard_test_hooks(), true);
  ASSERT_TRUE(five);
  auto whole = runtime.block_on(read_body_capped(*five, 5));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "12345");
  auto six = guard_test_fetch(runtime, base + "/six", guard_test_hooks(), true);
  ASSERT_TRUE(six);
  // Six bytes against a cap of five give an error and no shortened body. The error must hold
  // BodyTooLarge, which lets a caller tell an oversized body from other read failures.
  auto over = runtime.block_on(read_body_capped(*six, 5));
  ASSERT_FALSE(over);
  EXPECT_TRUE(std::holds_alternative<BodyTooLarge>(over.error()));
}

}  // namespace
}  // namespace corvanel::tools::web
