/*
 * Covers turning response bytes into UTF-8 text and the client that fetches them. Decoding is
 * checked against a fixed table and against a Node process, then through a local server where the
 * body's size cap also applies. The client tests run coroutines to completion on a one-thread
 * runtime and look at both sides: what the caller receives and what the fake servers heard. That
 * second view shows that a refused request or redirect was not sent at all, which the returned
 * error alone could not prove.
 */
#include "tools/http/text_body.h"
#include "tools/http/tool_client.h"

#include "base/async/runtime.h"
#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::tools::http {
namespace {

// Gives two lowercase digits per byte, for example 0xE9 becomes "e9". The cast matters where char
// is signed: 0xE9 would be negative there and the shift would index before the digits.
std::string text_test_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

TEST(TextBody, TheByteOrderMarkWinsAndTheLabelDecidesOtherwise) {
  struct Case {
    std::string bytes;
    std::string content_type;
    std::string text;
  };
  // A byte-order mark beats the label, a known label beats the default, and UTF-8 is used
  // otherwise: FF FE followed by "hi" in two-byte units reads as "hi" even when labelled utf-8.
  // Undecodable bytes become U+FFFD instead of failing the call. Rows with zero bytes pass an
  // explicit length, since a plain literal would end at the first zero, and "a\xFF" "b\xC3" is
  // split so that the hex escape does not swallow the "b".
  const std::vector<Case> table = {
      {"caf\xE9", "text/html; charset=windows-1252", "caf\xC3\xA9"},
      {"caf\xE9", "text/html; charset=ISO-8859-1", "caf\xC3\xA9"},  // latin1 reads as windows-1252
      {"\x80", "text/plain;charset=\"latin1\"", "\xE2\x82\xAC"},     // the euro sign of windows-1252
      {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},                  // no charset: UTF-8
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD"},  // unknown label: UTF-8
      {"a\xFF" "b\xC3", "text/plain; charset=utf-8", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=windows-1252", "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=utf-8", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "text/html", "hi"},
      {"\x82\xA0", "text/html; charset=Shift_JIS", "\xE3\x81\x82"},
      {"\x80\xFF", "text/plain; charset=x-user-defined", "\xEF\x9E\x80\xEF\x9F\xBF"},
      {"anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      {"x", "text/plain; format=flowed; charset = \"utf-8\"", "x"},
      // The standard's tables where ICU's defaults and Node 20's TextDecoder stray.
      {"\x80\x81\x9F", "text/plain; charset=windows-1252", "\xE2\x82\xAC\xC2\x81\xC5\xB8"},
      {"\x81\x41\xB0\xA1", "text/plain; charset=euc-kr", "\xEA\xB0\x82\xEA\xB0\x80"},
      {"\x80\xC4\xE3", "text/plain; charset=gbk", "\xE2\x82\xAC\xE4\xBD\xA0"},
      {"\x81\x30\x81\x30", "text/plain; charset=gb18030", "\xC2\x80"},
      {"\x87\x40\xA4\x40", "text/plain; charset=big5", "\xE4\x8F\xB0\xE4\xB8\x80"},
      {"\xA0", "text/plain; charset=shift_jis", "\xEF\xBF\xBD"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(decode_text_body(c.bytes, c.content_type), c.text) << c.content_type << " " << text_test_hex(c.bytes);
  }
}

TEST(TextBody, DecodesAsTextDecoderDoes) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed (scripts/deps)");
  // Bodies of every encoding family, valid and broken, without a byte-order mark (where the
  // label and TextDecoder agree by definition). Not windows-1252, euc-kr, gbk, gb18030, big5 or
  // x-user-defined: Node 20's TextDecoder lacks the last and departs from the standard's tables
  // in the others (tested against the standard's tables above instead).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"utf-8", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82"},
      {"iso-8859-2", "\xA1\xB1\xE8\xFF"},
      {"iso-8859-7", "\xE1\xE2\xAE\xD2"},
      {"iso-8859-8", "\xE0\xE1\xFE"},
      {"koi8-r", "\xC1\xC2\xD7"},
      {"koi8-u", "\xA4\xA6\xAD"},
      {"windows-1251", "\xC0\xE0\x98"},
      {"windows-1253", "\xAA\xD2\xFF"},
      {"windows-874", "\x80\xA1\xDB"},
      {"ibm866", "\x80\xF0\xFF"},
      {"macintosh", "\x80\xDB\xF0"},
      {"x-mac-cyrillic", "\x80\xA2\xFF"},
      {"utf-16le", std::string("h\0i\0\x3D\xD8\x00\xDE\x00\xD8", 10)},
      {"utf-16be", std::string("\0h\0i\xD8\x3D\xDE\x00\xDC", 9)},
      {"shift_jis", "\x82\xA0\x88\x9F\x81\x40\xA0\xFF"},
      {"euc-jp", "\xA4\xA2\xB0\xA1\x8E\xB1\xFF"},
      {"iso-2022-jp", "\x1B$B$\"\x1B(B a"},
  };
  Json peer_cases = Json::array();
  // The bytes travel as hex because many of them are not valid UTF-8 and could not be carried in a
  // JSON string. One peer run takes the whole batch.
  for (const auto& [label, bytes] : cases) peer_cases.push_back(Json{{"label", label}, {"hex", text_test_hex(bytes)}});
  std::string failure;
  auto peer = corvanel::testing::run_node_peer("text_decoder_peer.mjs", Json{{"cases", peer_cases}}, &failure);
  ASSERT_TRUE(peer) << failure;
  // Answers are matched to cases by position, so the peer has to keep the order it was given.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [label, bytes] = cases[i];
    ASSERT_TRUE((*peer)["texts"][i].is_string()) << label;
    EXPECT_EQ(decode_text_body(bytes, "text/plain; charset=" + label), (*peer)["texts"][i].get<std::string>())
        << label;
  }
}

// "/big" is 101 bytes, one more than the cap of 100 used by the test, while other targets give
// four bytes ending in 0xE9, which is "é" only under the windows-1252 label.
std::string text_test_page(const std::string& target) {
  return target == "/big" ? std::string(101, 'x') : std::string("caf\xE9", 4);
}

TEST(TextBody, ReadsTheBodyUnderItsCap) {
  testing::FakeHttpServer server([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    testing::FakeHeaders headers{{"Content-Type", "text/plain; charset=windows-1252"}};
    co_await ex.respond(200, text_test_page(ex.request().target), std::move(headers));
  });
  base::Runtime runtime(1);
  auto client = build_tool_client(runtime.executor(), {.user_agent = "corvanel-test", .total_timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(client.client());
  // The path is taken by value so that the coroutine's frame owns it. The captured references live
  // in the lambda object itself, which must therefore outlive the running coroutine; a named local
  // does.
  auto fetch = [&](std::string path) -> boost::asio::awaitable<std::expected<std::string, net::ClientError>> {
    auto response = co_await client.send(net::ClientRequest("GET", server.url(path)));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await fetch_text_body(*response, 100);
  };
  auto small = runtime.block_on(fetch("/small"));
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(*small, "caf\xC3\xA9");
  auto big = runtime.block_on(fetch("/big"));
  ASSERT_FALSE(big);
  // A body over the cap is an error of its own kind, not a text cut at 100 bytes.
  EXPECT_EQ(big.error().kind, net::ClientErrorKind::too_large);
  // Index 0 is the "/small" request, as the fetches run one after the other.
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "corvanel-test");
}

// A failed build still yields a client object. Its send returns the build error, so callers need
// only one error path and no request falls back to a client without the configured options.
TEST(ToolClient, AClientThatCannotBeBuiltFailsEveryRequestWithTheBuildError) {
  testing::TempDir dir;
  base::Runtime runtime(1);
  ToolClientSpec spec{.user_agent = "corvanel-test", .total_timeout = std::chrono::seconds(15)};
  EXPECT_EQ(tool_client_options(spec).total_timeout, std::chrono::seconds(15));
  EXPECT_EQ(tool_client_options(spec).redirects.max_hops, 10);
  // Naming a certificate file that does not exist is what makes the build fail; the options
  // themselves were shown to be good just before.
  spec.base.extra_ca_file = dir / "missing-ca.pem";
  auto client = build_tool_client(runtime.executor(), spec);
  ASSERT_FALSE(client.client());
  testing::FakeHttpServer server([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(200, "never");
  });
  auto send = [&]() -> boost::asio::awaitable<std::expected<net::ClientResponse, net::ClientError>> {
    co_return co_await client.send(net::ClientRequest("GET", server.url("/")));
  };
  auto response = runtime.block_on(send());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().text().starts_with("could not build the HTTP client: ")) << response.error().text();
  EXPECT_EQ(server.connections(), 0);  // nothing went out without the time-out
}

// The fixed services answer over https; a redirect that would fetch the answer again over plain
// http is refused at that hop, however it is reached, while other hops are followed.
TEST(ToolClient, ARedirectFromHttpsToPlainHttpIsNotFollowed) {
  testing::TempDir dir;
  testing::TestCertificateAuthority ca(dir / "ca");
  // The certificate is issued for the loopback address because the client connects by that address
  // and checks it against the certificate.
  const auto issued = ca.issue("server", {"127.0.0.1"});
  // The handlers hold references to these two strings, which can only be filled once both servers
  // exist and their addresses are known. They must be set before the first request, or the
  // redirects would have no host.
  std::string secure_base;
  std::string plain_base;
  // Both servers answer the same paths: "/to-plain" and "/to-secure" redirect to the landing of
  // the plain or the TLS server, "/to-secure-then-plain" to the TLS server's "/to-plain", and
  // "/landing" says which server it was reached on.
  auto route = [&](bool secure) {
    // The flag is copied because route's parameter is gone by the time a request arrives; the base
    // addresses are captured by reference so that their later values are seen.
    return [&, secure](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
      const std::string& target = ex.request().target;
      std::string location;
      if (target == "/to-plain") location = plain_base + "/landing";
      if (target == "/to-secure") location = secure_base + "/landing";
      if (target == "/to-secure-then-plain") location = secure_base + "/to-plain";
      if (target == "/landing") {
        co_await ex.respond(200, secure ? "landed on https" : "landed on http");
      } else if (!location.empty()) {
        testing::FakeHeaders headers{{"Location", location}};
        co_await ex.respond(302, "", std::move(headers));
      } else {
        co_await ex.respond(404, "");
      }
    };
  };
  testing::FakeHttpServer secure(route(true), testing::FakeTls{issued.certificate_chain, issued.private_key});
  testing::FakeHttpServer plain(route(false));
  secure_base = secure.url("");
  plain_base = plain.url("");

  base::Runtime runtime(1);
  ToolClientSpec spec{.user_agent = "corvanel-test", .total_timeout = std::chrono::seconds(10)};
  // The client must trust the test authority, or the https rows would fail in the handshake and
  // never reach a redirect.
  spec.base.extra_ca_file = ca.certificate();
  auto client = build_tool_client(runtime.executor(), spec);
  ASSERT_TRUE(client.client()) << client.client().error();
  auto get = [&](std::string url) -> boost::asio::awaitable<std::expected<std::string, net::ClientError>> {
    auto response = co_await client.send(net::ClientRequest("GET", std::move(url)));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await fetch_text_body(*response, 100);
  };

  struct Case {
    std::string start;
    std::optional<std::string> landed;  // none: the redirect is refused
  };
  const Case cases[] = {
      {secure.url("/to-plain"), std::nullopt},
      {secure.url("/to-secure-then-plain"), std::nullopt},    // https, https, then http
      {plain.url("/to-secure-then-plain"), std::nullopt},     // http, https, then http
      {secure.url("/to-secure"), "landed on https"},
      {plain.url("/to-plain"), "landed on http"},
      {plain.url("/to-secure"), "landed on https"},           // an upgrade is followed
  };
  for (const Case& c : cases) {
    // Requests pile up on the server across cases, so the count taken here marks where this case's
    // own requests begin.
    const auto heard_on_plain = plain.requests().size();
    auto answer = runtime.block_on(get(c.start));
    if (c.landed) {
      ASSERT_TRUE(answer) << c.start << ": " << answer.error().text();
      EXPECT_EQ(*answer, *c.landed) << c.start;
      continue;
    }
    // The streamed value is read only when the assertion fails, which is exactly when an answer
    // exists; the success branch reads the error under the same condition.
    ASSERT_FALSE(answer) << c.start << " landed: " << *answer;
    EXPECT_EQ(answer.error().kind, net::ClientErrorKind::redirect_refused) << c.start;
    // The message names the base address of the refused target without its path, so it is the same
    // whichever server the chain started on.
    EXPECT_EQ(answer.error().message, "refused a redirect from https to plain http (" + plain_base + ")") << c.start;
    // The plain server heard at most the request that started there, never the downgraded hop.
    const auto heard = plain.requests();
    // A chain that starts on the plain server adds its own first request, which is allowed; a
    // "/landing" among the new entries would mean the downgraded hop was sent.
    for (std::size_t i = heard_on_plain; i < heard.size(); ++i) EXPECT_NE(heard[i].target, "/landing") << c.start;
  }
}

}  // namespace
}  // namespace corvanel::tools::http
