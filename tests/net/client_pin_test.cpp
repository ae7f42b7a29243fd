/*
 * Checks how a request's own address resolver replaces the system's name lookup. Made-up names
 * under .test are mapped to loopback, where one fake server answers with the Host header it
 * received, so the reply shows the name that was asked for while the connection count shows which
 * socket was used. The resolver travels in the send options, so it applies to one request at a
 * time and is consulted again when a redirect leads elsewhere.
 */
#include "client_test_support.h"

#include <mutex>

namespace corvanel::net {
namespace {

asio::awaitable<void> hello(FakeExchange& ex) {
  // The request names its own redirect target in X-Next, so a test can choose the next hop without
  // a handler of its own.
  if (ex.request().target == "/hop") {
    corvanel::testing::FakeHeaders headers{{"Location", ex.request().header("X-Next").value_or("/")}};
    co_await ex.respond(302, "", headers);
  } else {
    co_await ex.respond(200, "hello " + ex.request().header("Host").value_or(""));
  }
}

const auto loopback = asio::ip::make_address("127.0.0.1");

TEST_F(ClientTest, PinnedAddressesReplaceTheNameLookup) {
  FakeHttpServer server(hello);
  auto client = make_client();
  auto port = std::to_string(server.port());
  // The pin is written in mixed case and the URL in lower case; the two must still match.
  auto answer = get(client, "http://corvanel.test:" + port + "/", with_resolver(pin_addresses("Corvanel.TEST", {loopback})));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "hello corvanel.test:" + port);

  // A name that is not pinned fails outright and does not fall back to the system lookup, so the
  // connection count stays at one.
  auto other = get(client, "http://other.test:" + port + "/", with_resolver(pin_addresses("corvanel.test", {loopback})));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ClientErrorKind::resolve);
  EXPECT_EQ(other.error().text(), "no pinned addresses for other.test");
  EXPECT_EQ(server.connections(), 1);

  // Without a resolver the system's answers are used (localhost comes from the hosts file).
  auto system = get(client, "http://localhost:" + port + "/");
  ASSERT_TRUE(system) << system.error().text();
  EXPECT_EQ(system->body, "hello localhost:" + port);
}

TEST_F(ClientTest, APinnedRequestReusesOnlyAConnectionToOneOfItsAddresses) {
  FakeHttpServer server(hello);
  auto client = make_client();
  auto url = "http://corvanel.test:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(get(client, url, with_resolver(pin_addresses("corvanel.test", {loopback}))));
  ASSERT_TRUE(get(client, url, with_resolver(pin_addresses("corvanel.test", {loopback}))));
  EXPECT_EQ(server.connections(), 1);

  // The pooled connection goes to 127.0.0.1; a request pinned elsewhere must not take it
  // (nothing listens on 127.0.0.2, so it fails to connect).
  auto elsewhere = get(client, url, with_resolver(pin_addresses("corvanel.test", {asio::ip::make_address("127.0.0.2")})));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, ClientErrorKind::connect);
  EXPECT_EQ(server.connections(), 1);

  // Nor does a request that resolves the name itself share the pinned connection.
  ASSERT_TRUE(get(client, "http://127.0.0.1:" + std::to_string(server.port()) + "/"));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(ClientTest, TheResolverIsAskedForEveryHopAndCanRefuseOne) {
  FakeHttpServer server(hello);
  auto client = make_client();
  auto port = std::to_string(server.port());
  std::mutex mutex;
  std::vector<std::string> asked;
  AddressResolver resolver = [&](const Url& url) -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    {
      std::lock_guard lock(mutex);
      asked.push_back(url.host());
    }
    if (url.host() == "private.test") co_return std::unexpected("private.test resolves to a non-public address");
    co_return std::vector<asio::ip::address>{loopback};
  };
  SendOptions options = with_resolver(resolver);
  // Three hops are more than the one redirect needs, so a failure here comes from the resolver and
  // not from the hop limit.
  options.redirects = RedirectPolicy{.max_hops = 3};

  ClientRequest request("GET", "http://a.test:" + port + "/hop", {{"X-Next", "http://b.test:" + port + "/end"}});
  auto answer = run(fetch(client, request, options));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "hello b.test:" + port);
  // One question per hop, in order, the first URL included.
  EXPECT_EQ(asked, (std::vector<std::string>{"a.test", "b.test"}));

  request.headers.set("X-Next", "http://private.test:" + port + "/end");
  auto refused = run(fetch(client, request, options));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::resolve);
  EXPECT_EQ(refused.error().text(), "private.test resolves to a non-public address");
  // Two requests came from the fetch that succeeded, /hop and /end, and one from the refused
  // fetch. The refusal came before anything was sent to private.test.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace corvanel::net
