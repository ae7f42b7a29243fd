/*
 * Sends made-up requests through the router in process, without a socket, and checks what the
 * layers around it decide: whether an origin is admitted, whether a bearer token is accepted, and
 * when an address is locked out. The RemoteLayers fixture builds a new application state and
 * router over a temporary directory for each test. Some tests instead wrap a small handler of
 * their own in a single layer, to see the caller it records or the end signals it ties to an event
 * stream. Failure counts and paired devices carry over from one call to the next within a test, so
 * the order of calls matters.
 */
#include "api/remote/layers.h"
#include "api/remote/remote_state.h"
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

using corvanel::testing::kLaunch;
// Has the shape of a device token but is not registered by these tests, so presenting it counts as
// a failed sign-in and not as a malformed header.
const std::string kUnknownDevice = "cvd_" + std::string(64, '0');

class RemoteLayers : public ::testing::Test {
 protected:
  // The index page gives "/" something to serve. ui_dist has to be set before the config is moved
  // into the state.
  void SetUp() override {
    std::filesystem::create_directories(dir / "ui");
    std::ofstream(dir / "ui" / "index.html") << "<html>index</html>";
    CoreConfig config = core_config(dir / "data");
    config.ui_dist = dir / "ui";
    state = new_app_state(std::move(config), kLaunch);
    app = build_router(state);
  }

  // Tests fill this with designated initializers and name only the fields they need. C++ wants
  // designators in declaration order, so reordering these fields breaks the calls. An absent
  // origin and an empty one differ: the first sends no Origin header, the second sends a blank
  // one.
  struct Call {
    std::string method = "GET";
    std::string target{};
    std::optional<std::string> token{};
    std::optional<std::string> origin{};
    std::string peer = "192.0.2.10";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
  };

  net::Response call(const Call& c) {
    net::Headers headers;
    // The same-origin cases repeat this host and port, so they must change together.
    headers.set("Host", "127.0.0.1:8700");
    if (c.token) headers.set("Authorization", "Bearer " + *c.token);
    if (c.origin) headers.set("Origin", *c.origin);
    for (const auto& [name, value] : c.headers) headers.set(name, value);
    auto request = net::Request::make(c.method, c.target, std::move(headers), c.body);
    // There is no connection to take a peer from, so it is set by hand. Lockout is kept per
    // address, and a test plays a second client by changing c.peer.
    request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(c.peer), 50000);
    return runtime.block_on(app(request));
  }

  // Registers on the device store directly, not through the HTTP route. A failure is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and an empty token
  // comes back.
  std::string pair_device(std::string name) {
    auto added = state->remote->devices->register_device(name);
    EXPECT_TRUE(added.has_value());
    return added ? added->token : std::string();
  }

  static Json body(const net::Response& r) { return Json::parse(r.body_text()); }

  // Members are destroyed in reverse order, so the router and the state go before the directory
  // and the runtime they use.
  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(RemoteLayers, TokenlessRequestsReachOnlyStaticFilesAndTheOpenPaths) {
  // "/apix" and "/apiary" show that the check goes by the bare prefix "/api", not by whole path
  // segments. The trailing slash in the last target keeps it from matching the open path
  // "/api/remote/hello".
  for (std::string target : {"/api/jobs", "/api", "/apix", "/apiary", "/api/remote/hello/"}) {
    const auto r = call({.target = target});
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body_text(), R"({"error":"missing or invalid bearer token"})") << target;
    EXPECT_FALSE(r.headers.contains("WWW-Authenticate"));
  }
  EXPECT_EQ(call({.target = "/"}).status, 200);
  EXPECT_EQ(call({.target = "/api/remote/hello"}).status, 200);
  // Only the absence of 401 matters here; what the route itself answers is left open.
  EXPECT_NE(call({.target = "/api/subscriptions/browser"}).status, 401);
  EXPECT_EQ(call({.target = "/api/jobs", .token = kLaunch}).status, 400);  // reached the route: no chatId
}

TEST_F(RemoteLayers, TargetsWithoutTheLeadingSlashReachNoRoute) {
  // The authentication passes paths that do not begin with "/api"; such a target must not
  // then be routed as the API path it would be with a slash in front.
  const auto listed = call({.target = "api/chats"});
  // The status is not pinned. What counts is that no chat list comes back.
  EXPECT_EQ(listed.body_text().find("\"chats\""), std::string::npos) << listed.body_text();
  const auto paired = call({.method = "POST",
                            .target = "api/remote/devices",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = R"({"name":"intruder"})"});
  EXPECT_EQ(paired.body_text().find("cvd_"), std::string::npos) << paired.body_text();
  // Reading the store directly proves that the POST paired nothing, whatever its answer said.
  auto devices = state->remote->devices->list_devices();
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());
}

TEST_F(RemoteLayers, BadHeadersAreRefusedWithoutCounting) {
  // Fifteen rounds exceed the ten failures that lock an address. The token is right, but a tab
  // follows the scheme where a space belongs, so the header is refused as malformed. Were these
  // counted, the request after the loop would get 429.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(call({.target = "/api/jobs", .headers = {{"Authorization", "Bearer\t" + kLaunch}}}).status, 401);
  }
  // Not counted: a wrong device token is still answered 401, not 429.
  EXPECT_EQ(call({.target = "/api/jobs", .token = kUnknownDevice}).status, 401);
}

// A device whose client writes the scheme's name in small letters is served, however often,
// and its address is not locked out by it.
TEST_F(RemoteLayers, ALowerCaseSchemeNameServesADevice) {
  const std::string device = pair_device("Phone");
  for (int i = 0; i < 12; ++i) {
    const auto listed = call({.target = "/api/chats", .headers = {{"Authorization", "bearer " + device}}});
    ASSERT_EQ(listed.status, 200) << i << ": " << listed.body_text();
  }
  EXPECT_EQ(call({.target = "/api/chats", .token = device}).status, 200);
}

TEST_F(RemoteLayers, LockoutAfterTenFailuresFromOneAddress) {
  const std::string device = pair_device("Phone");
  // The tenth failure is itself still answered 401; the lock shows from the eleventh request on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call({.target = "/api/jobs", .token = kUnknownDevice}).status, 401) << i;
  // This token is valid, so 429 shows that the lock wins over a good device token.
  const auto locked = call({.target = "/api/jobs", .token = device});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(body(locked)["code"], "rate_limited");
  EXPECT_EQ(body(locked)["error"], "too many failed sign-in attempts from this address — try again later");
  // A missing header becomes 0 and fails the lower bound below, where std::stoi on an empty string
  // would throw.
  const int retry = std::stoi(std::string(locked.headers.get("Retry-After").value_or("0")));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // Other addresses and the launch token are unaffected.
  EXPECT_EQ(call({.target = "/api/jobs", .token = device, .peer = "192.0.2.11"}).status, 400);  // reached the route: no chatId
  // Sent from the locked default address, so it is the token and not the peer that gets it
  // through.
  EXPECT_EQ(call({.target = "/api/jobs", .token = kLaunch}).status, 400);  // reached the route: no chatId
}

TEST_F(RemoteLayers, DevicesAreRefusedOnRemoteAdministration) {
  const std::string device = pair_device("Tablet");
  // The last path names one device, which shows that the rule also covers what lies beneath
  // "/api/remote/devices". The answer is 403 and not 401 because the token itself is valid.
  for (std::string target : {"/api/remote/devices", "/api/remote/server", "/api/remote/devices/Tablet"}) {
    const auto r = call({.target = target, .token = device});
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body_text(),
              R"({"error":"this setting can only be changed on the server machine itself","code":"local_only"})");
  }
  EXPECT_EQ(call({.target = "/api/remote/hello", .token = device}).status, 200);
  EXPECT_EQ(call({.target = "/api/remote/devices", .token = kLaunch}).status, 200);
}

TEST_F(RemoteLayers, ForeignOriginsAreRefusedBeforeAuthentication) {
  // Origins are matched as exact text: capitals in the scheme or a trailing slash are enough to be
  // refused, although host and port fit. No token is sent, so 403 in place of 401 proves that the
  // origin is checked first.
  for (std::string origin : {"https://evil.example", "null", "", "HTTP://127.0.0.1:8700", "http://127.0.0.1:8700/"}) {
    const auto r = call({.method = "OPTIONS", .target = "/api/jobs", .origin = origin,
                         .headers = {{"Access-Control-Request-Method", "GET"}}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(body(r)["code"], "origin_not_allowed");
    // The answer depends on the Origin header, and Vary tells caches so.
    EXPECT_EQ(r.headers.get("Vary"), "Origin");
    EXPECT_FALSE(r.headers.contains("Access-Control-Allow-Origin"));
  }
  // The same origin passes on to authentication.
  EXPECT_EQ(call({.target = "/api/jobs", .origin = "http://127.0.0.1:8700"}).status, 401);
  // The https form of the same host and port is admitted too; a refused origin would have given
  // 403.
  EXPECT_EQ(call({.target = "/api/jobs", .token = kLaunch, .origin = "https://127.0.0.1:8700"}).status, 400);  // reached the route: no chatId
}

TEST_F(RemoteLayers, DesktopPageGetsPreflightAndReadableRefusals) {
  const std::string page = "corvanel://localhost";
  // Browsers send a preflight without credentials, so it has to be answered before a token is
  // asked for.
  const auto preflight = call({.method = "OPTIONS", .target = "/api/jobs", .origin = page,
                               .headers = {{"Access-Control-Request-Method", "PUT"}}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin"), page);
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers"), "authorization, content-type, if-match");
  EXPECT_EQ(preflight.headers.get("Access-Control-Max-Age"), "600");

  // The refusal must carry the CORS headers as well, or the page's script could not read the 401.
  // Retry-After is also hidden from a cross-origin script unless it is listed as exposed.
  const auto refused = call({.target = "/api/jobs", .origin = page});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.headers.get("Access-Control-Allow-Origin"), page);
  EXPECT_EQ(refused.headers.get("Access-Control-Expose-Headers"), "etag, content-disposition, retry-after");
  // Vary must appear once, not be repeated on the way out.
  EXPECT_EQ(refused.headers.get_all("Vary").size(), 1u);
}

// A handler behind remote_auth alone, recording the caller it saw.
TEST_F(RemoteLayers, CallerMarksTheRequest) {
  std::optional<remote::Caller> seen;
  bool reached = false;
  // Captures the locals by reference, which holds because run() blocks until the handler has
  // finished.
  net::Handler probe = [&](net::Request& request) -> asio::awaitable<net::Response> {
    reached = true;
    seen = remote::request_caller(request);
    co_return net::Response(204);
  };
  net::Handler guarded = remote::remote_auth(kLaunch, state->remote)(probe);
  const std::string device = pair_device("Laptop");
  auto run = [&](std::string target, std::optional<std::string> token) {
    // Cleared before each request so that a result left from the one before cannot satisfy a
    // check.
    reached = false;
    seen.reset();
    net::Headers headers;
    if (token) headers.set("Authorization", "Bearer " + *token);
    auto request = net::Request::make("GET", std::move(target), std::move(headers));
    return runtime.block_on(guarded(request)).status;
  };
  EXPECT_EQ(run("/api/jobs", kLaunch), 204);
  EXPECT_TRUE(remote::is_local_caller(seen));
  EXPECT_EQ(run("/api/jobs", device), 204);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->device, "Laptop");
  EXPECT_FALSE(remote::is_local_caller(seen));
  // A path that needs no token carries no caller, which is never the local page.
  EXPECT_EQ(run("/api/subscriptions/browser", std::nullopt), 204);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(seen.has_value());
  EXPECT_FALSE(remote::is_local_caller(seen));
  // Even the launch token leaves no caller on an open path, so a handler there cannot tell the
  // local page from anyone else.
  EXPECT_EQ(run("/api/subscriptions/browser", kLaunch), 204);
  EXPECT_FALSE(seen.has_value());
}

// Waits an hour per run, but these tests only inspect the response and do not run the stream.
net::Response endless_stream() {
  return net::Response::event_stream([](net::SseWriter&) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  });
}

TEST(EventStreamEnding, OnlyEventStreamsAreTied) {
  // Cancelled from the start, to show that a plain JSON response passes through with its body
  // intact even then.
  base::CancelSignal signal;
  signal.cancel();
  auto json = remote::wrap_event_stream_body(net::Response::json(200, Json::object()), signal);
  EXPECT_EQ(json.body_text(), "{}");

  auto stream = remote::wrap_event_stream_body(endless_stream(), signal);
  ASSERT_TRUE(stream.is_event_stream());
  EXPECT_EQ(std::get<net::EventStream>(stream.body).end_signals.size(), 1u);

  auto charset = endless_stream();
  // A parameter after the media type does not stop the match.
  charset.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  charset = remote::wrap_event_stream_body(std::move(charset), signal);
  EXPECT_EQ(std::get<net::EventStream>(charset.body).end_signals.size(), 1u);

  auto upper = endless_stream();
  // The body is still an event stream, yet nothing is tied: the text of the Content-Type header
  // decides, and its case counts.
  upper.headers.set("Content-Type", "Text/Event-Stream");
  upper = remote::wrap_event_stream_body(std::move(upper), signal);
  EXPECT_TRUE(std::get<net::EventStream>(upper.body).end_signals.empty());
}

TEST_F(RemoteLayers, RevokingADeviceFiresTheSignalOfItsStreams) {
  const std::string device = pair_device("Reader");
  net::Handler streams = remote::remote_auth(kLaunch, state->remote)(
      [](net::Request&) -> asio::awaitable<net::Response> { co_return endless_stream(); });
  net::Headers headers;
  headers.set("Authorization", "Bearer " + device);
  auto request = net::Request::make("GET", "/api/events", std::move(headers));
  auto response = runtime.block_on(streams(request));
  // A reference into response, which must therefore outlive the checks below.
  auto& signals = std::get<net::EventStream>(response.body).end_signals;
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_FALSE(signals[0].is_cancelled());
  // The name is given in small letters though it was paired as "Reader", so the lookup ignores
  // case. The signal was handed out before the revocation and still sees it, because the two share
  // state.
  ASSERT_TRUE(state->remote->devices->revoke_device_token("reader").has_value());
  EXPECT_TRUE(signals[0].is_cancelled());
}

TEST(EventStreamEnding, RemoteStopLayerTiesEveryStream) {
  base::Runtime runtime{1};
  base::CancelSignal stop;
  net::Handler inner = [](net::Request&) -> asio::awaitable<net::Response> { co_return endless_stream(); };
  // No token and no device are involved: this layer ties the stream to the stop signal by itself.
  net::Handler layered = remote::end_streams_on_remote_stop(stop)(inner);
  auto request = net::Request::make("GET", "/api/events");
  auto response = runtime.block_on(layered(request));
  auto& signals = std::get<net::EventStream>(response.body).end_signals;
  ASSERT_EQ(signals.size(), 1u);
  stop.cancel();
  EXPECT_TRUE(signals[0].is_cancelled());
}

}  // namespace
}  // namespace corvanel::api
