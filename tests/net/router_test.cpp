/*
 * Runs the router, the request and response types and the HTTP text helpers in memory, with no
 * socket opened. A router test registers its routes, turns the router into one handler with
 * std::move(router).build(), and runs the coroutine which that handler returns to its end with
 * block_on. The handlers echo what reached them, so the body tells which route ran and with what.
 * The later tests call the header, decoding, JSON and event helpers directly, without a runtime.
 */
#include "base/async/runtime.h"
#include "base/unicode.h"
#include "net/http_text.h"
#include "net/router.h"

#include <gtest/gtest.h>

namespace corvanel::net {
namespace {

// A handler that answers its own name and the parameters it received.
Handler named(std::string name) {
  // The returned lambda is itself the coroutine, so its frame reads the captured name through the
  // closure and does not copy it. The Handler must therefore outlive the run, as handler_ does in
  // the fixture.
  return [name](Request& req) -> asio::awaitable<Response> {
    std::string text = name;
    // Parameters appear in the order req.params yields them. The annotate case expects "id=c1
    // aid=n2", the order in the path; sorting by name would put aid first.
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    co_return Response::text(200, text);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so no test sees a router used by
  // another.
  RouterTest() {
    Router router;
    router.route("/api/chats").get(named("list")).post(named("create"));
    router.route("/api/chats/{id}").get(named("read")).put(named("update")).del(named("delete"));
    router.route("/api/subjects").get(named("subjects"));
    router.route("/api/chats/{id}/annotations/{aid}").patch(named("annotate"));
    // Overlaps the {aid} pattern below on purpose: this one has only POST and that one only GET,
    // which lets the cases tell a choice by path from a choice by path and method.
    router.route("/api/chats/{id}/attachments/from-paths").post(named("from-paths"));
    router.route("/api/chats/{id}/attachments/{aid}").get(named("attachment"));
    router.fallback(named("fallback"));
    handler_ = std::move(router).build();
  }

  Response call(std::string method, std::string target) {
    // The request needs a name because the handler takes it by reference, and it has to stay alive
    // until block_on returns.
    auto req = Request::make(std::move(method), std::move(target));
    return rt_.block_on(handler_(req));
  }

  base::Runtime rt_{1};
  Handler handler_;
};

TEST_F(RouterTest, DispatchesByMethodAndPattern) {
  // The case with "a%2Fb%20c" shows that the path is split before parameters are decoded: the
  // escaped slash stays inside one segment and id becomes "a/b c". A plus sign in a path stays a
  // plus.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/chats", 200, "list"},
      {"POST", "/api/chats", 200, "create"},
      {"GET", "/api/chats?x=1", 200, "list"},
      {"DELETE", "/api/chats/abc", 200, "delete id=abc"},
      {"GET", "/api/chats/a%2Fb%20c", 200, "read id=a/b c"},
      {"GET", "/api/chats/a+b", 200, "read id=a+b"},
      {"PATCH", "/api/chats/c1/annotations/n2", 200, "annotate id=c1 aid=n2"},
      // A literal segment wins over a parameter in the same place...
      {"POST", "/api/chats/c1/attachments/from-paths", 200, "from-paths id=c1"},
      {"GET", "/api/chats/c1/attachments/a9", 200, "attachment id=c1 aid=a9"},
      // ...even for a method only the parameter route has.
      {"GET", "/api/chats/c1/attachments/from-paths", 405, ""},
      // A trailing slash, an empty segment or an unknown path reach the fallback.
      {"GET", "/api/chats/", 200, "fallback"},
      {"GET", "/api/chats/c1/attachments/a9/more", 200, "fallback"},
      {"GET", "/api//chats", 200, "fallback"},
      {"GET", "/apiary", 200, "fallback"},
      {"POST", "/index.html", 200, "fallback"},
      {"GET", "/", 200, "fallback"},
      // A target without its leading slash names no route.
      {"GET", "api/chats", 200, "fallback"},
      {"PUT", "api/chats/abc", 200, "fallback"},
      // Literal segments compare on the raw path.
      {"GET", "/api/%63hats", 200, "fallback"},
      // HEAD is served by the GET handler.
      {"HEAD", "/api/subjects", 200, "subjects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = call(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body_text(), c.body);
  }
}

// Allow is compared as an exact string, so its order counts as well. HEAD is listed wherever GET
// is registered, though no route names it; the route with only PATCH lists neither. OPTIONS gets
// no answer of its own here.
TEST_F(RouterTest, UnregisteredMethodOnKnownPathAnswers405WithAllow) {
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"DELETE", "/api/subjects", "GET,HEAD"},
      {"PUT", "/api/chats", "GET,HEAD,POST"},
      {"POST", "/api/chats/x", "GET,HEAD,PUT,DELETE"},
      {"OPTIONS", "/api/chats/x/annotations/y", "PATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = call(c.method, c.target);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.headers.get("allow"), c.allow);
  }
}

TEST_F(RouterTest, ParameterThatIsNotUtf8IsRefusedBeforeTheHandler) {
  // %FF decodes to the single byte 0xFF, which cannot occur in UTF-8. Had the read handler run,
  // the status would be 200.
  auto res = call("GET", "/api/chats/%FF");
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(res.body_text().starts_with("Invalid URL: ")) << res.body_text();
}

TEST(Router, WithoutFallbackUnmatchedPathsAre404) {
  base::Runtime rt(1);
  Router router;
  router.route("/a").get(named("a"));
  auto handler = std::move(router).build();
  auto req = Request::make("GET", "/b");
  EXPECT_EQ(rt.block_on(handler(req)).status, 404);
}

TEST(Router, LayersWrapEverythingAndTheLastAddedRunsFirst) {
  base::Runtime rt(1);
  // A layer takes the next handler and returns one that wraps it. What stands before co_await next
  // runs on the way in, what follows it on the way out, so the two headers record opposite orders.
  auto tag = [](std::string name) -> Layer {
    return [name](Handler next) -> Handler {
      return [name, next](Request& req) -> asio::awaitable<Response> {
        req.headers.add("x-seen", name);
        auto res = co_await next(req);
        res.headers.add("x-trail", name);
        co_return res;
      };
    };
  };
  Router router;
  router.route("/r").get([](Request& req) -> asio::awaitable<Response> {
    std::string seen;
    for (auto v : req.headers.get_all("X-Seen")) seen += std::string(v) + ",";
    co_return Response::text(200, seen);
  });
  router.fallback([](Request&) -> asio::awaitable<Response> { co_return Response(404); });
  // cors is added last and so is outermost: it writes x-seen first, then auth does, giving
  // "cors,auth,". On the way back auth finishes first, so x-trail holds auth, then cors.
  router.layer(tag("auth")).layer(tag("cors"));
  auto handler = std::move(router).build();

  auto routed = Request::make("GET", "/r");
  auto res = rt.block_on(handler(routed));
  EXPECT_EQ(res.body_text(), "cors,auth,");
  auto trail = res.headers.get_all("x-trail");
  // Asserted, not just expected, because the next lines index both entries.
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0], "auth");
  EXPECT_EQ(trail[1], "cors");

  // Unmatched paths and 405 answers pass the layers too.
  auto unmatched = Request::make("GET", "/nowhere");
  EXPECT_EQ(rt.block_on(handler(unmatched)).headers.get_all("x-trail").size(), 2u);
  auto wrong_method = Request::make("PUT", "/r");
  EXPECT_EQ(rt.block_on(handler(wrong_method)).headers.get_all("x-trail").size(), 2u);
}

TEST(Router, BodyLimitIsPerRouteAndAppliesToWholeBodyReads) {
  base::Runtime rt(1);
  auto echo_size = [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.body();
    // A failed body read comes back as a value, not an exception, and the handler has to answer
    // with the response made from it.
    if (!body) co_return body.error().response();
    co_return Response::text(200, std::to_string(body->size()));
  };
  Router router;
  router.route("/small").put(echo_size);
  router.route("/big").post(echo_size).body_limit(4 * 1024 * 1024);
  auto handler = std::move(router).build();

  auto send = [&](std::string method, std::string target, std::size_t size) {
    auto req = Request::make(std::move(method), std::move(target), {}, std::string(size, 'x'));
    return rt.block_on(handler(req));
  };
  // The limit is inclusive: a body of exactly kDefaultBodyLimit bytes is read, and one byte more
  // gets 413.
  EXPECT_EQ(send("PUT", "/small", kDefaultBodyLimit).body_text(), std::to_string(kDefaultBodyLimit));
  auto refused = send("PUT", "/small", kDefaultBodyLimit + 1);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body_text(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(refused.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(send("POST", "/big", 3 * 1024 * 1024).status, 200);
}

TEST(Request, QueryValueReadsOneMemberAndRefusesARepeatedOne) {
  // Names are case-sensitive, so ChatId=z does not count as a repeat of chatId. In a query, unlike
  // a path, a plus decodes to a space.
  auto req = Request::make("GET", "/api/jobs?chatId=a%20b&mode=delete+nodes&empty=&ChatId=z&flag");
  EXPECT_EQ(req.path, "/api/jobs");
  EXPECT_EQ(req.query_value("chatId").value(), "a b");
  EXPECT_EQ(req.query_value("mode").value(), "delete nodes");
  EXPECT_EQ(req.query_value("empty").value(), "");
  EXPECT_EQ(req.query_value("flag").value(), "");
  // Two levels are at work: value() unwraps a successful lookup, and the nullopt inside it means
  // the name was absent. A bare "flag" or "empty=" gives an empty string instead.
  EXPECT_EQ(req.query_value("missing").value(), std::nullopt);

  auto twice = Request::make("GET", "/api/jobs?chatId=a&chatId=b");
  auto error = twice.query_value("chatId");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message, "duplicate field `chatId`");
  auto res = error.error().response();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body_text(), "Failed to deserialize query string: duplicate field `chatId`");
}

TEST(HttpText, DecodingRules) {
  // Malformed escapes are kept as they stand: neither "%zz" nor the cut-off "%4" is dropped or
  // refused.
  EXPECT_EQ(percent_decode("a%2Fb%zz%4"), "a/b%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_TRUE(base::is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(base::is_valid_utf8("\xFF"));
  EXPECT_FALSE(base::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(base::is_valid_utf8("\xC3"));          // cut short
  // The literal is split after \xFF because a hex escape takes in as many hex digits as follow,
  // and b is one. The cut-off pair E2 82 becomes one replacement character, not two.
  EXPECT_EQ(base::repair_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  // Five pieces between the ampersands give four pairs, as the empty one is skipped. Each piece
  // splits at its first equals sign, so c gets "x=y"; the byte from %FF is replaced, not refused.
  auto pairs = parse_form_urlencoded("a=1&&b&c=x=y&%FF=+");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "x=y"}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"\xEF\xBF\xBD", " "}));
}

TEST(Headers, NamesCompareWithoutCaseAndKeepOrder) {
  Headers h;
  h.add("Set-Cookie", "a");
  h.add("set-cookie", "b");
  h.add("X-One", "1");
  EXPECT_EQ(h.get("SET-COOKIE"), "a");
  EXPECT_EQ(h.get_all("Set-cookie").size(), 2u);
  // set replaces where add appends, so the count stays at 3. The remove below then takes both
  // cookies at once and leaves 1.
  h.set("x-one", "2");
  EXPECT_EQ(h.get("X-ONE"), "2");
  EXPECT_EQ(h.size(), 3u);
  h.remove("SET-cookie");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_FALSE(h.contains("set-cookie"));
}

TEST(Response, JsonIsCompactAndSurvivesInvalidUtf8) {
  auto res = Response::json(201, Json{{"error", "bad \xFF"}, {"code", "x"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  // Members keep the order in which they were given, error before code, and the stray byte becomes
  // U+FFFD, so that the output is valid UTF-8.
  EXPECT_EQ(res.body_text(), "{\"error\":\"bad \xEF\xBF\xBD\",\"code\":\"x\"}");
}

TEST(Sse, WireFormOfAnEvent) {
  EXPECT_EQ(format_sse_event("chats-changed", "{}"), "event: chats-changed\ndata: {}\n\n");
  // An empty name leaves out the event line. Both \n and \r\n end a data line, so the three parts
  // each get their own "data: " prefix.
  EXPECT_EQ(format_sse_event("", "a\nb\r\nc"), "data: a\ndata: b\ndata: c\n\n");
  // The line break is dropped from the name, since it would otherwise start a new field. Empty
  // data still writes one data line, and the blank line after it ends the event.
  EXPECT_EQ(format_sse_event("x\ny", ""), "event: xy\ndata: \n\n");
}

}  // namespace
}  // namespace corvanel::net
