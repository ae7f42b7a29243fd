/*
 * Checks when the client follows a redirect and what it sends to the next address. One handler
 * turns the request target into the redirect to give, so each test describes its chain of hops in
 * the URL itself, and the final answer echoes what arrived there. The redirect policy comes from
 * the request or, failing that, from the client; its check sees each target before it is
 * contacted. The server's list of requests shows which hops were really made and with which
 * headers.
 */
#include "client_test_support.h"

#include <mutex>

namespace corvanel::net {
namespace {

// Answers /to?<target> with a 302 to <target>, /bad with a 302 to an address that does not
// parse, /loop with a 302 to itself, /status/<code> with that redirect to /end, and anything
// else with the method, target and body it received.
asio::awaitable<void> redirector(FakeExchange& ex) {
  const auto& target = ex.request().target;
  corvanel::testing::FakeHeaders headers;
  int status = 0;
  if (target.starts_with("/to?")) {
    status = 302;
    // Drops the four characters of "/to?" and keeps the rest, so targets can be nested:
    // "/to?/to?end" redirects to "/to?end", which redirects to "end". That last one is relative
    // and resolves to "/end".
    headers.push_back({"Location", target.substr(4)});
  } else if (target == "/bad") {
    status = 302;
    headers.push_back({"Location", "http://bad host/"});
  } else if (target == "/loop") {
    status = 302;
    headers.push_back({"Location", "/loop"});
  } else if (target.starts_with("/status/")) {
    // The prefix is eight characters long, so "/status/307" gives 307.
    status = std::stoi(target.substr(8));
    headers.push_back({"Location", "/end"});
  }
  if (status != 0) {
    co_await ex.respond(status, "moved", headers);
  } else {
    co_await ex.respond(200, ex.request().method + " " + target + " " + ex.request().body);
  }
}

// Without a check no target is refused by the caller, but the client's own rules on scheme and hop
// count still hold.
RedirectPolicy follow(int hops, RedirectCheck check = {}) { return RedirectPolicy{.max_hops = hops, .check = std::move(check)}; }

TEST_F(ClientTest, RedirectsAreAnsweredAsTheyAreByDefault) {
  FakeHttpServer server(redirector);
  auto client = make_client();
  auto answer = get(client, server.url("/to?/end"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->headers.get("location"), "/end");
  EXPECT_EQ(answer->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, FollowedRedirectsAreCheckedHopByHop) {
  FakeHttpServer server(redirector);
  std::vector<std::string> checked;
  auto client = make_client();
  // The check receives the resolved address, not the raw Location: the relative "end" arrives as a
  // full URL. The address the request started with is not passed to it.
  auto policy = follow(5, [&](const Url& target) -> std::expected<void, std::string> {
    checked.push_back(target.text());
    return {};
  });
  auto answer = get(client, server.url("/to?/to?end"), with_redirects(policy));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "GET /end ");
  EXPECT_EQ(answer->url.text(), server.url("/end"));
  EXPECT_EQ(checked, (std::vector<std::string>{server.url("/to?end"), server.url("/end")}));
  // Each small redirect body was read, so every hop used the one connection.
  EXPECT_EQ(server.connections(), 1);

  // A policy set on the client applies to every request that sets none of its own.
  auto following = make_client({.redirects = follow(1)});
  auto followed = get(following, server.url("/to?/end"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  // An empty policy is still a setting of the request. It overrides the client's policy and turns
  // following off, unlike leaving the option out.
  auto not_followed = get(following, server.url("/to?/end"), with_redirects({}));
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
}

TEST_F(ClientTest, ARefusedOrInvalidHopEndsTheRequestBeforeItIsContacted) {
  FakeHttpServer server(redirector);
  auto client = make_client();
  // The text returned by the check is what the caller finds in the error.
  auto refuse = follow(5, [](const Url& target) -> std::expected<void, std::string> {
    return std::unexpected("refusing to fetch " + target.host() + ": not allowed");
  });
  struct Case {
    std::string path;
    RedirectPolicy policy;
    ClientErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"/to?/end", refuse, ClientErrorKind::redirect_refused, "refusing to fetch 127.0.0.1: not allowed"},
      {"/to?ftp://127.0.0.1/file", follow(5), ClientErrorKind::redirect_refused, "redirect to unsupported URL scheme ftp"},
      {"/bad", follow(5), ClientErrorKind::protocol, "invalid redirect target from " + server.url("") + " ("},
      {"/loop", follow(3), ClientErrorKind::too_many_redirects, "too many redirects (more than 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // All cases share one server, so each counts only the requests it added.
    auto before = server.requests().size();
    auto answer = get(client, server.url(c.path), with_redirects(c.policy));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_TRUE(answer.error().text().starts_with(c.text)) << answer.error().text();
    // The first request and, for the loop, the three allowed hops; never the refused target.
    EXPECT_EQ(server.requests().size() - before, c.path == "/loop" ? 4u : 1u);
  }
}

TEST_F(ClientTest, RedirectsRewriteTheMethodLikeBrowsers) {
  FakeHttpServer server(redirector);
  auto client = make_client();
  struct Case {
    int status;
    std::string method;
    std::string answer;
  };
  // 301 and 302 turn a POST into a GET without a body but leave a PUT as it is, 303 turns both
  // into a GET, and 307 and 308 keep method and body. The trailing space in "GET /end " is where
  // the echoed body would stand.
  const Case cases[] = {
      {301, "POST", "GET /end "},       {302, "POST", "GET /end "},        {303, "POST", "GET /end "},
      {303, "PUT", "GET /end "},        {307, "POST", "POST /end {\"a\":1}"}, {308, "PUT", "PUT /end {\"a\":1}"},
      {302, "PUT", "PUT /end {\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    ClientRequest request(c.method, server.url("/status/" + std::to_string(c.status)),
                          {{"Content-Type", "application/json"}}, R"({"a":1})");
    auto answer = run(fetch(client, request, with_redirects(follow(1))));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->body, c.answer);
    auto last = server.requests().back();
    // Content-Type must go when the body goes. An answer ending in a brace still carried its JSON
    // body; the others end in a space.
    EXPECT_EQ(last.header("Content-Type").has_value(), c.answer.back() == '}');
  }
}

TEST_F(ClientTest, CredentialsStayWithTheirOrigin) {
  FakeHttpServer other(redirector);
  FakeHttpServer server(redirector);
  auto client = make_client();
  ClientHeaders headers{{"Authorization", "Bearer key"}, {"Cookie", "session=1"}, {"X-Trace", "t"}};

  ASSERT_TRUE(run(fetch(client, ClientRequest("GET", server.url("/to?/end"), headers), with_redirects(follow(2)))));
  // The last request recorded is the one for /end, so these are the headers sent after the
  // redirect.
  auto same_origin = server.requests().back();
  EXPECT_EQ(same_origin.header("Authorization"), "Bearer key");
  EXPECT_EQ(same_origin.header("Cookie"), "session=1");

  ASSERT_TRUE(run(fetch(client, ClientRequest("GET", server.url("/to?" + other.url("/end")), headers),
                        with_redirects(follow(2)))));
  auto cross_origin = other.requests().back();
  EXPECT_EQ(cross_origin.target, "/end");
  EXPECT_EQ(cross_origin.header("Authorization"), std::nullopt);
  EXPECT_EQ(cross_origin.header("Cookie"), std::nullopt);
  // Only the credentials are held back at the change of origin; an ordinary header still goes
  // along.
  EXPECT_EQ(cross_origin.header("X-Trace"), "t");
}

}  // namespace
}  // namespace corvanel::net
