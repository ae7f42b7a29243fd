// What the server refuses to take in: requests whose framing or host is ambiguous, bodies
// beyond what it may hold in memory, connections beyond its cap.
#include "net/router.h"
#include "net/server_connection.h"
#include "server_test_support.h"
#include "support/in_child.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace corvanel::net::testing {
namespace {

Handler echo_body() {
  return [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.body();
    if (!body) co_return body.error().response();
    co_return Response::text(200, "body=" + std::string(*body));
  };
}

// Each request is sent on a fresh connection followed by a second, plain request: a server
// that reads the first body by other rules than the client would answer that second
// request too (or answer the smuggled bytes as one).
TEST(ServerLimits, AmbiguousFramingAndHostAreRefusedAndCloseTheConnection) {
  TestServer server(echo_body());
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // without the blank line
    std::string body;
    std::string status;  // of the first answer
    bool closes;
  } cases[] = {
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity", smuggled, "400", true},
      {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip", smuggled, "400", true},
      {"chunked then identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity", smuggled, "400",
       true},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n", "400", true},
      {"empty coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ", smuggled, "400", true},
      {"chunked and length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5",
       "0\r\n\r\n", "400", true},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n" + smuggled, "400", true},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked", "0\r\n\r\n", "501", true},
      {"no host", "GET / HTTP/1.1", "", "400", true},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b", "", "400", true},
      // A Host that names no host, or a port past 65,535.
      {"empty host", "GET / HTTP/1.1\r\nHost: ", "", "400", true},
      {"host with a space", "GET / HTTP/1.1\r\nHost: a b", "", "400", true},
      {"host with a path", "GET / HTTP/1.1\r\nHost: 127.0.0.1/x", "", "400", true},
      {"host with a user", "GET / HTTP/1.1\r\nHost: u@127.0.0.1", "", "400", true},
      {"port without a host", "GET / HTTP/1.1\r\nHost: :65536", "", "400", true},
      {"port past 65535", "GET / HTTP/1.1\r\nHost: 127.0.0.1:65536", "", "400", true},
      {"host with a bad escape", "GET / HTTP/1.1\r\nHost: exa%zzmple", "", "400", true},
      {"host of other bytes", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9", "", "400", true},
      {"HTTP/1.0 with a bad host", "GET / HTTP/1.0\r\nHost: a b", "", "400", true},
      {"HTTP/1.0 chunked kept alive",
       "PUT / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked", "0\r\n\r\n" + smuggled,
       "400", true},
      // What stays served.
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked", "2\r\nok\r\n0\r\n\r\n", "200", false},
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2", "ok", "200", false},
      {"HTTP/1.0 without host", "GET / HTTP/1.0", "", "200", true},
      {"host and port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:65535", "", "200", false},
      {"IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]:8700", "", "200", false},
      {"host with an empty port", "GET / HTTP/1.1\r\nHost: example.test:", "", "200", false},
  };
  for (const auto& c : cases) {
    auto reply = server.run([&]() -> asio::awaitable<std::string> {
      auto client = co_await Client::connect(server.endpoint);
      // (Built before the co_await: g++ 12 destroys some temporaries of a co_await twice.)
      std::string bytes = c.head + "\r\n\r\n" + c.body + next;
      if (!c.closes) bytes += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      co_await client.write_raw(std::move(bytes));
      co_return co_await client.read_until_closed();
    }());
    EXPECT_EQ(reply.substr(0, 12).substr(9), c.status) << c.name << ": " << reply;
    std::size_t answers = 0;
    for (auto at = reply.find("HTTP/1."); at != std::string::npos; at = reply.find("HTTP/1.", at + 1)) ++answers;
    EXPECT_EQ(answers, c.closes ? 1u : 3u) << c.name << ": " << reply;
    // (An HTTP/1.0 answer closes without saying so.)
    if (c.closes && reply.starts_with("HTTP/1.1")) {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name << ": " << reply;
    }
    EXPECT_EQ(reply.find("smuggled"), std::string::npos) << c.name;
  }
}

// A handler that holds its request (and the body it read) until released.
struct HeldBodies {
  base::CancelSignal release;
  std::atomic<int> holding{0};

  Handler handler() {
    return [this](Request& req) -> asio::awaitable<Response> {
      auto body = co_await req.body();
      if (!body) co_return body.error().response();
      ++holding;
      co_await release.wait();
      co_return Response::text(200, std::to_string(body->size()));
    };
  }
};

TEST(ServerLimits, BodiesHeldInMemoryStayUnderTheServersCap) {
  HeldBodies held;
  ServerOptions options;
  options.max_buffered_body_bytes = 100'000;
  Router router;
  router.route("/hold").post(held.handler()).body_limit(1'000'000);
  router.route("/small")
      .post([](Request& req) -> asio::awaitable<Response> {
        auto body = co_await req.body(1000);
        if (!body) co_return body.error().response();
        co_return Response::text(200, std::string(*body));
      })
      .body_limit(1'000'000);
  TestServer server(std::move(router).build(), options);
  auto post = [](std::string target, std::size_t size) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'b');
  };

  // A body that fits is counted while its request lives.
  auto first = server.run(Client::connect(server.endpoint));
  server.run(first.write_raw(post("/hold", 60'000)));
  server.run(wait_until([&] { return held.holding == 1; }));
  EXPECT_EQ(server.server.buffered_body_bytes(), 60'000u);

  // One that would pass the cap meanwhile is refused before it is read.
  auto second = server.run(Client::connect(server.endpoint));
  server.run(second.write_raw("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n"));
  auto refused = server.run(second.read_until_closed());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("Failed to buffer the request body: the server is busy"), std::string::npos) << refused;
  EXPECT_EQ(server.server.buffered_body_bytes(), 60'000u);

  // A chunked body is counted as it arrives, and refused once it would pass the cap.
  auto chunked = server.run(Client::connect(server.endpoint));
  std::string chunk(30'000, 'c');
  server.run(chunked.write_raw("POST /hold HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7530\r\n" + chunk +
                               "\r\n7530\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto chunked_reply = server.run(chunked.read_until_closed());
  EXPECT_TRUE(chunked_reply.starts_with("HTTP/1.1 503")) << chunked_reply;
  EXPECT_EQ(server.server.buffered_body_bytes(), 60'000u);

  // A handler that can use only a small body reads no more than that.
  auto small = server.run(Client::connect(server.endpoint));
  server.run(
      small.write_raw("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n" + std::string(100'000, 's')));
  auto small_reply = server.run(small.read_until_closed());
  EXPECT_TRUE(small_reply.starts_with("HTTP/1.1 413")) << small_reply;
  EXPECT_EQ(server.server.buffered_body_bytes(), 60'000u);

  held.release.cancel();
  auto answer = server.run([&]() -> asio::awaitable<HttpResponse> {
    HttpResponse res;
    co_await http::async_read(first.stream, first.buffer, res, asio::use_awaitable);
    co_return res;
  }());
  EXPECT_EQ(answer.body(), "60000");
  server.run(wait_until([&] { return server.server.buffered_body_bytes() == 0; }));
  EXPECT_EQ(server.server.buffered_body_bytes(), 0u);
}

// Clients that announce bodies and send them a byte at a time hold only what has arrived,
// so the budget stays open to everyone else.
TEST(ServerLimits, SlowBodiesHoldOnlyTheBytesThatArrived) {
  HeldBodies held;
  ServerOptions options;
  options.max_buffered_body_bytes = 100'000;
  Router router;
  router.route("/hold").post(held.handler()).body_limit(1'000'000);
  TestServer server(std::move(router).build(), options);

  std::vector<Client> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(server.run(Client::connect(server.endpoint)));
    server.run(slow.back().write_raw("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 30000\r\n\r\n" +
                                     std::string(100, 'b')));
  }
  server.run(wait_until([&] { return server.server.buffered_body_bytes() >= 300; }));
  EXPECT_LT(server.server.buffered_body_bytes(), 1000u);

  auto client = server.run(Client::connect(server.endpoint));
  server.run(client.write_raw("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" +
                              std::string(20'000, 'b')));
  server.run(wait_until([&] { return held.holding == 1; }));
  EXPECT_EQ(held.holding, 1);
  held.release.cancel();
  auto answer = server.run([&]() -> asio::awaitable<HttpResponse> {
    HttpResponse res;
    co_await http::async_read(client.stream, client.buffer, res, asio::use_awaitable);
    co_return res;
  }());
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "20000");
  for (auto& c : slow) c.stream.close();
}

// The time allowed for a body grows with the bytes received, not with each read: a client
// that keeps one byte coming within every read timeout is still cut off, while it trickles.
TEST(ServerLimits, ABodyThatTricklesInIsCutOff) {
  ServerOptions options;
  options.io_timeout = std::chrono::milliseconds(300);
  options.min_body_rate = 1000;
  Router router;
  router.route("/upload")
      .post([](Request& req) -> asio::awaitable<Response> {
        auto body = co_await req.body();
        if (!body) co_return body.error().response();
        co_return Response::text(200, "read");
      })
      .body_limit(1'000'000);
  TestServer server(std::move(router).build(), options);

  auto outcome = server.run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto client = co_await Client::connect(server.endpoint);
    co_await client.write_raw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nb");
    // A byte every 100 ms for 5 seconds: far longer than the few hundred milliseconds allowed.
    auto trickle = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 50; ++i) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        auto [ec, n] = co_await asio::async_write(client.stream, asio::buffer("b", 1), asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // closed: the read below sees it
      }
      pause.expires_after(kLimit);
      co_await pause.async_wait(asio::use_awaitable);
    };
    auto first = co_await (trickle() || client.read_until_closed());
    if (first.index() == 0) co_return std::string("the client sent its bytes and was still read");
    co_return std::get<1>(std::move(first));
  }());
  // The read's time-out closes the connection; no answer can follow.
  EXPECT_EQ(outcome, "");
}

// With every open connection busy in a request, a further client waits in the listen
// backlog until one is free.
TEST(ServerLimits, ConnectionsBeyondTheCapWaitWhileEveryOneIsBusy) {
  std::atomic<int> served{0};
  std::atomic<int> holding{0};
  base::CancelSignal release;
  ServerOptions options;
  options.max_connections = 2;
  TestServer server(
      [&](Request& req) -> asio::awaitable<Response> {
        if (req.path == "/hold") {
          ++holding;
          co_await release.wait();
        }
        ++served;
        co_return Response::text(200, "ok");
      },
      options);

  server.run([&]() -> asio::awaitable<void> {
    auto a = co_await Client::connect(server.endpoint);
    auto b = co_await Client::connect(server.endpoint);
    co_await a.write_raw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    co_await b.write_raw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    co_await wait_until([&] { return holding == 2; });
    EXPECT_EQ(server.server.open_connections(), 2u);

    // The third connects (the listen backlog takes it) but is not served meanwhile.
    auto c = co_await Client::connect(server.endpoint);
    co_await c.write_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(served, 0);
    EXPECT_EQ(server.server.open_connections(), 2u);

    release.cancel();
    http::response<http::string_body> res;
    co_await http::async_read(c.stream, c.buffer, res, asio::use_awaitable);
    EXPECT_EQ(res.body(), "ok");
    EXPECT_EQ(served, 3);
  }());
}

// At the cap a new client takes the place of the connection that has waited longest for a
// request head, so that connections which send nothing (or idle between requests) cannot
// lock everyone out for the head timeout.
TEST(ServerLimits, AtTheCapTheConnectionWaitingLongestForAHeadMakesRoom) {
  ServerOptions options;
  options.max_connections = 3;
  options.header_timeout = std::chrono::hours(1);
  TestServer server([](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); }, options);

  server.run([&]() -> asio::awaitable<void> {
    // The pauses let the server's side of each connection begin its wait (they run on
    // other threads) before the next one comes.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto settle = [&]() -> asio::awaitable<void> {
      pause.expires_after(std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::use_awaitable);
    };
    auto silent = co_await Client::connect(server.endpoint);
    auto half = co_await Client::connect(server.endpoint);
    co_await half.write_raw("GET / HTTP/1.1\r\nHost:");
    co_await settle();
    auto kept = co_await Client::connect(server.endpoint);
    EXPECT_EQ((co_await kept.request(http::verb::get, "/")).body(), "ok");
    co_await settle();

    // Each newcomer is served at once; the two that never finished a head go first...
    auto d = co_await Client::connect(server.endpoint);
    EXPECT_EQ((co_await d.request(http::verb::get, "/")).body(), "ok");
    auto e = co_await Client::connect(server.endpoint);
    EXPECT_EQ((co_await e.request(http::verb::get, "/")).body(), "ok");
    EXPECT_EQ(co_await silent.read_until_closed(), "");
    EXPECT_EQ(co_await half.read_until_closed(), "");
    co_await settle();
    // ...then the one idle the longest since its answer.
    auto f = co_await Client::connect(server.endpoint);
    EXPECT_EQ((co_await f.request(http::verb::get, "/")).body(), "ok");
    EXPECT_EQ(co_await kept.read_until_closed(), "");
    EXPECT_EQ((co_await d.request(http::verb::get, "/")).body(), "ok");
    EXPECT_LE(server.server.open_connections(), 3u);
  }());
}

// Which unfinished TLS handshake a new one pushes out: the oldest of its own address group (an
// address; an IPv6 one by its /64) when that group holds its bound; at the global bound the
// oldest of the group holding the most, the newcomer counted in its own (of groups holding as
// many, the one whose oldest is oldest), so that a device's one handshake goes only once as many
// groups hold one as the bound allows. One pushed out is counted out at once, and its own end
// later counts nothing.
TEST(ServerLimits, ANewHandshakePushesOutTheOldestOfItsAddressOrOfTheFullestGroup) {
  ServerOptions options;
  options.max_tls_handshakes = 4;
  options.max_tls_handshakes_per_address = 2;
  ConnectionTracker tracker([](Request&) -> asio::awaitable<Response> { co_return Response::text(200, ""); }, options,
                            base::CancelSignal{});
  std::vector<std::string> pushed;
  std::map<std::string, std::uint64_t> tickets;
  auto begin = [&](std::string name, const char* address) {
    tickets[name] = tracker.begin_handshake(asio::ip::make_address(address), [&pushed, name] { pushed.push_back(name); });
  };
  auto pushed_now = [&] { return std::exchange(pushed, {}); };
  using Names = std::vector<std::string>;

  begin("device", "198.51.100.7");  // the oldest of all from here on
  begin("a1", "203.0.113.1");
  begin("a2", "::ffff:203.0.113.1");  // the same address, mapped
  EXPECT_EQ(pushed_now(), Names{});
  begin("a3", "203.0.113.1");
  EXPECT_EQ(pushed_now(), Names{"a1"});
  begin("b1", "2001:db8::1");
  EXPECT_EQ(pushed_now(), Names{});
  // Four unfinished: b2 makes its /64 hold two, as many as a: a's oldest is older.
  begin("b2", "2001:db8::2");
  EXPECT_EQ(pushed_now(), Names{"a2"});
  begin("b3", "2001:db8::3");  // its /64's bound
  EXPECT_EQ(pushed_now(), Names{"b1"});
  begin("c1", "2001:db8:0:1::1");
  EXPECT_EQ(pushed_now(), Names{"b2"});
  // Every group holds one: only now does the device's go, the oldest of all.
  begin("e1", "192.0.2.9");
  EXPECT_EQ(pushed_now(), Names{"device"});
  // Ends, the pushed out one's among them, make room without pushing anyone.
  tracker.end_handshake(tickets["a1"]);
  tracker.end_handshake(tickets["b3"]);
  begin("c2", "2001:db8:0:1::2");
  EXPECT_EQ(pushed_now(), Names{});
  begin("a4", "203.0.113.1");
  EXPECT_EQ(pushed_now(), Names{"a3"});
}

// A connection waiting for a head as the tracker sees it, which records its eviction.
class RecordedWaiter final : public HeadWaiter {
 public:
  RecordedWaiter(std::string name, const char* address, std::int64_t since, bool token, std::vector<std::string>& log)
      : HeadWaiter(address_group(asio::ip::make_address(address))), name_(std::move(name)), log_(log) {
    waiting_since = since;
    holds_token = token;
  }
  void evict() override { log_.push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// Which connection makes room for a new client: of those holding a slot but no token (waiting
// for a head without ever having carried one, or in a TLS handshake), the oldest of the address
// group holding the most (of groups holding as many, the one whose oldest is oldest); one
// holding a token only once none without is left.
TEST(ServerLimits, EvictionTakesFromTheFullestGroupAndTokenHoldersLast) {
  ConnectionTracker tracker([](Request&) -> asio::awaitable<Response> { co_return Response::text(200, ""); }, {},
                            base::CancelSignal{});
  std::vector<std::string> evicted;
  std::vector<std::unique_ptr<RecordedWaiter>> waiters;
  auto add = [&](std::string name, const char* address, std::int64_t since, bool token) {
    waiters.push_back(std::make_unique<RecordedWaiter>(std::move(name), address, since, token, evicted));
    tracker.add_waiter(waiters.back().get());
  };
  add("device", "198.51.100.7", 1, true);  // idle the longest, between its requests
  add("f1", "203.0.113.1", 2, false);
  add("f2", "::ffff:203.0.113.1", 3, false);
  add("f3", "203.0.113.1", 4, false);
  add("g1", "203.0.113.2", 5, false);
  add("h1", "2001:db8::1", 6, false);
  add("h2", "2001:db8::2", 7, false);  // the same /64
  add("busy", "192.0.2.1", 0, false);  // in a request: never chosen
  add("lone", "192.0.2.2", 8, false);
  // In its handshake since now, after every wait above began.
  tracker.begin_handshake(asio::ip::make_address("203.0.113.2"), [&evicted] { evicted.push_back("handshake"); });
  while (tracker.evict_to_make_room()) {
  }
  const std::vector<std::string> order{"f1", "f2", "g1", "h1", "f3", "h2", "lone", "handshake", "device"};
  EXPECT_EQ(evicted, order);
  for (const auto& waiter : waiters) tracker.remove_waiter(waiter.get());
}

// An idle connection from `from` that connects again 2 ms after the server closes it, until
// `done` fires; counts its connections.
asio::awaitable<void> hold_an_idle_connection(tcp::endpoint endpoint, asio::ip::address from, base::CancelSignal done,
                                              std::shared_ptr<std::atomic<int>> connected) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!done.is_cancelled()) {
    auto client = co_await Client::connect_from(from, endpoint);
    ++*connected;
    co_await (client.read_until_closed() || done.wait());
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A flood of idle connections beyond the cap, which connect again whenever the server closes
// them, keeps a device's kept-alive connection, between its requests, from no answer: from one
// address (the device's group holds the fewest), or from as many addresses as the cap (the
// device's requests carry a token; the flood's do not).
TEST(ServerLimits, AFloodOfIdleConnectionsLeavesADevicesKeptAliveConnectionOpen) {
  struct Case {
    std::string name;
    int flood_addresses;
    bool token;
  } cases[] = {{"one address", 1, false}, {"as many addresses as the cap, a device with a token", 12, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_connections = 8;
    options.header_timeout = std::chrono::hours(1);
    auto flood_connections = std::make_shared<std::atomic<int>>(0);
    TestServer server(
        [](Request& req) -> asio::awaitable<Response> {
          if (req.headers.get("Authorization")) req.caller = std::string("device");  // as an authentication layer
          co_return Response::text(200, "ok");
        },
        options);
    base::CancelSignal done;
    auto device_address = asio::ip::make_address("127.0.0.3");
    auto device = server.run(Client::connect_from(device_address, server.endpoint));
    auto device_request = [&c] {
      auto req = make_request(http::verb::get, "/");
      if (c.token) req.set(http::field::authorization, "Bearer device-token");
      return req;
    };
    EXPECT_EQ(server.run(device.send(device_request())).body(), "ok");
    for (int i = 0; i < 12; ++i) {
      auto from = asio::ip::make_address_v4("127.0.1." + std::to_string(1 + i % c.flood_addresses));
      base::spawn(server.rt.executor(), hold_an_idle_connection(server.endpoint, from, done, flood_connections), "flood");
    }
    const int kRequests = 20;
    int answered = server.run([&]() -> asio::awaitable<int> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      int ok = 0;
      for (int i = 0; i < kRequests; ++i) {
        try {
          if ((co_await device.send(device_request())).body() == "ok") ++ok;
        } catch (const boost::system::system_error&) {
          break;  // closed: the rest would go over a new connection
        }
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return ok;
    }());
    EXPECT_EQ(answered, kRequests);
    EXPECT_GT(flood_connections->load(), 12);  // the flood was cycling meanwhile
    EXPECT_LE(server.server.open_connections(), 8u);
    done.cancel();
    server.stop();
  }
}

// A client that sends `requests` pipelined requests for `target` at once (with `headers`) and
// then reads 2 KiB of the answers every `pace` (none for a pace of 0), from a small receive
// buffer, so that the server's writes soon wait for it; until `done` fires, when it closes.
asio::awaitable<void> ask_and_read_slowly(tcp::endpoint endpoint, asio::ip::address from, std::string headers,
                                          int requests, std::chrono::milliseconds pace, base::CancelSignal done) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  socket.open(endpoint.protocol());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.bind(tcp::endpoint(from, 0));
  auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return;
  std::string pipeline;
  const std::string one = "GET /hello HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
  for (int i = 0; i < requests; ++i) pipeline += one;
  auto ask = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(pipeline), asio::as_tuple(asio::use_awaitable));
  };
  auto read_slowly = [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(ex);
    std::vector<char> chunk(2048);
    for (;;) {
      pause.expires_after(pace.count() > 0 ? pace : std::chrono::hours(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  co_await ((ask() && read_slowly()) || done.wait());
}

// Sends `req` on `client` and answers the body of its answer; empty when none came within
// `limit` (the connection is then of no more use).
asio::awaitable<std::string> ask_within(Client& client, http::request<http::string_body> req,
                                        std::chrono::milliseconds limit) {
  req.prepare_payload();
  client.stream.expires_after(limit);
  auto [write_ec, written] = co_await http::async_write(client.stream, req, asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return std::string();
  HttpResponse res;
  auto [read_ec, read] = co_await http::async_read(client.stream, client.buffer, res, asio::as_tuple(asio::use_awaitable));
  co_return read_ec ? std::string() : res.body();
}

// Answers of 16 KiB (a few fill the socket's buffers), and a request that shows an
// Authorization header marked with a token, as the authentication layer does.
Handler large_answers(std::atomic<int>& served) {
  return [&served](Request& req) -> asio::awaitable<Response> {
    if (req.headers.get("Authorization")) req.caller = std::string("device");
    ++served;
    co_return Response::text(200, req.path == "/hello" ? std::string(16 * 1024, 'h') : std::string("ok"));
  };
}

// Waits until the server has answered nothing more for half a second: every connection waits
// for its client to read.
asio::awaitable<void> wait_until_answers_stop(const std::atomic<int>& served) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  int seen = -1;
  for (int quiet = 0; quiet < 5;) {
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    const int now = served.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
}

// Clients that pipeline requests which need no token and read their answers slowly fill every
// slot with a write that waits for them. A device that comes after them must still get its
// answers: such a connection gives way to it, though it is writing, not waiting for a head.
TEST(ServerLimits, ClientsThatDoNotReadTheirAnswersLeaveADeviceItsAnswers) {
  ServerOptions options;
  options.max_connections = 12;
  // No time-out ends a wait meanwhile: only giving way lets the device in.
  options.header_timeout = std::chrono::hours(1);
  options.io_timeout = std::chrono::hours(1);
  options.tokenless_io_timeout = std::chrono::hours(1);
  std::atomic<int> served{0};
  TestServer server(large_answers(served), options);
  base::CancelSignal done;
  // More than the cap, each from an address of its own: the rest wait in the listen backlog.
  for (int i = 0; i < 16; ++i) {
    auto from = asio::ip::make_address_v4("127.0.1." + std::to_string(1 + i));
    base::spawn(server.rt.executor(),
                ask_and_read_slowly(server.endpoint, from, "", 4000, std::chrono::seconds(1), done), "slow reader");
  }
  server.run(wait_until_answers_stop(served));
  EXPECT_EQ(server.server.open_connections(), 12u);

  // The device asks every 250 ms for 5 s, giving up on an answer after 2 s and asking again on
  // a new connection.
  const int kRequests = 20;
  const int answered = server.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    const auto device_address = asio::ip::make_address("127.0.0.3");
    std::optional<Client> device;
    int ok = 0;
    for (int i = 0; i < kRequests; ++i) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      if (!device) device.emplace(co_await Client::connect_from(device_address, server.endpoint));
      auto req = make_request(http::verb::get, "/api/chats");
      req.set(http::field::authorization, "Bearer device-token");
      req.prepare_payload();
      if (co_await ask_within(*device, std::move(req), std::chrono::seconds(2)) == "ok") {
        ++ok;
      } else {
        device.reset();
      }
      pause.expires_at(std::max(next, std::chrono::steady_clock::now()));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return ok;
  }());
  EXPECT_GE(answered, kRequests * 8 / 10);
  EXPECT_LE(server.server.open_connections(), 12u);
  done.cancel();
  EXPECT_TRUE(server.stop());
}

// A write that waits for a client none of whose requests carried a token ends within the
// shorter time such a client gets; a device's waits the whole write timeout.
TEST(ServerLimits, AWriteToAClientWithoutATokenWaitsOnlyTheShorterTime) {
  ServerOptions options;
  options.header_timeout = std::chrono::hours(1);
  options.io_timeout = std::chrono::hours(1);
  options.tokenless_io_timeout = std::chrono::milliseconds(300);
  std::atomic<int> served{0};
  TestServer server(large_answers(served), options);
  base::CancelSignal done;
  const auto from = asio::ip::make_address("127.0.0.4");
  base::spawn(server.rt.executor(),
              ask_and_read_slowly(server.endpoint, from, "Authorization: Bearer t\r\n", 400, {}, done), "device");
  base::spawn(server.rt.executor(), ask_and_read_slowly(server.endpoint, from, "", 400, {}, done), "without a token");
  server.run(wait_until([&] { return server.server.open_connections() == 2; }));
  server.run(wait_until([&] { return server.server.open_connections() < 2; }));
  EXPECT_EQ(server.server.open_connections(), 1u);
  // The device's connection, whose answer waits too, stays.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(server.server.open_connections(), 1u);
  done.cancel();
  EXPECT_TRUE(server.stop());
}

// A client that pipelines requests and reads none of the answers gets no more of them answered
// than its socket holds unsent, however many it asks: the server reads no further request
// while its answer cannot leave.
TEST(ServerLimits, AClientThatReadsNoAnswersGetsNoMoreThanItsSocketHolds) {
  ServerOptions options;
  options.header_timeout = std::chrono::hours(1);
  std::atomic<int> served{0};
  TestServer server(large_answers(served), options);
  base::CancelSignal done;
  base::spawn(server.rt.executor(),
              ask_and_read_slowly(server.endpoint, asio::ip::make_address("127.0.0.5"), "", 4000, {}, done), "reader");
  server.run(wait_until([&] { return served.load() > 0; }));
  server.run(wait_until_answers_stop(served));
  // 16 KiB each: what 128 KiB unsent, the little the client's buffer takes and one answer in
  // the making come to, with room to spare. (A socket's send buffer, which grows to megabytes,
  // took some 170 of them before its writes waited.)
  EXPECT_LE(served.load(), 40);
  done.cancel();
  EXPECT_TRUE(server.stop());
}

// Without a descriptor left an accept fails (EMFILE), which is the cap too: the connection
// waiting longest for a head in the fullest address group gives way, so that idle connections
// that connect again whenever they are closed do not keep a device out. The server runs in a
// child whose open-file limit leaves it room for a few connections; its clients here.
TEST(ServerLimits, WithNoDescriptorLeftAnIdleConnectionMakesRoomForADevice) {
  int port_pipe[2];
  int done_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(done_pipe), 0);
  const pid_t child = corvanel::testing::start_child([&] {
    ::close(port_pipe[0]);
    ::close(done_pipe[1]);
    ServerOptions options;
    options.header_timeout = std::chrono::hours(1);
    options.max_connections = 1024;  // far more than the descriptors left
    TestServer server([](Request& req) -> asio::awaitable<Response> {
      co_return Response::text(200, req.headers.get("Authorization") ? "device" : "ok");
    },
                      options);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = open + 8;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    const std::uint16_t port = server.endpoint.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) return 3;
    char byte;
    while (::read(done_pipe[0], &byte, 1) > 0) {
    }
    return server.stop() ? 0 : 4;
  });
  ::close(port_pipe[1]);
  ::close(done_pipe[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(port_pipe[0]);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);

  base::Runtime rt{2};
  base::CancelSignal done;
  auto flood_connections = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 24; ++i) {
    auto from = asio::ip::make_address_v4("127.0.2." + std::to_string(1 + i % 4));
    base::spawn(rt.executor(), hold_an_idle_connection(endpoint, from, done, flood_connections), "idle");
  }
  // Every descriptor the child has left is taken, and further idle clients wait to connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int kRequests = 5;
  int answered = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRequests; ++i) {
      auto device = co_await Client::connect_from(asio::ip::make_address("127.0.0.3"), endpoint);
      auto req = make_request(http::verb::get, "/");
      req.set(http::field::authorization, "Bearer device-token");
      if (co_await ask_within(device, std::move(req), std::chrono::seconds(5)) != "device") break;
      ++answered;
    }
  }());
  EXPECT_EQ(answered, kRequests);
  EXPECT_GT(flood_connections->load(), 24);  // idle connections gave way meanwhile
  done.cancel();
  rt.shutdown();
  ::close(done_pipe[1]);
  EXPECT_EQ(corvanel::testing::child_exit_code(child), 0);
}

// Each listener's share of the open-file limit, less what the process keeps back, shared by
// four listeners: never fewer than 16 connections, however few descriptors, nor more than 1,024,
// however many.
TEST(ServerLimits, TheConnectionCapsFollowTheOpenFileLimitWithinTheirBounds) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  } cases[] = {{100, 16}, {1024, 192}, {4096, 960}, {std::uint64_t{1} << 20, 1024}};
  for (const auto& c : cases) {
    EXPECT_EQ(fit_connection_caps_to_descriptors(c.limit), c.cap) << c.limit;
    EXPECT_EQ(ServerOptions{}.max_connections, c.cap) << c.limit;
  }
  fit_connection_caps_to_descriptors(std::uint64_t{1} << 20);  // the default again: 1,024
  EXPECT_EQ(default_max_connections(), 1024u);
}

// The head deadline is one per connection and moves on with each request: requests that
// together take longer than the head timeout, each within it, are all served on one
// connection; a head that stalls past it closes the connection, as does an idle one.
TEST(ServerLimits, TheHeadTimeoutCountsFromEachRequestAndClosesAStalledHead) {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(1500);
  TestServer server([](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); }, options);

  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ((co_await client.request(http::verb::get, "/")).body(), "ok") << i;
      pause.expires_after(std::chrono::milliseconds(500));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, options.header_timeout);
    EXPECT_EQ((co_await client.request(http::verb::get, "/")).body(), "ok");

    // Half a head, then nothing: closed without an answer once the timeout has passed.
    const auto connecting = std::chrono::steady_clock::now();
    auto stalled = co_await Client::connect(server.endpoint);
    std::string half_head = "GET / HTTP/1.1\r\nHost:";
    co_await stalled.write_raw(std::move(half_head));
    EXPECT_EQ(co_await stalled.read_until_closed(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - connecting, options.header_timeout);

    // The first connection, idle since its last answer, is closed too.
    EXPECT_EQ(co_await client.read_until_closed(), "");
  }());
}

// Waits at most `limit` for the peer to close the socket; false when it is still open then.
bool closes_within(tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{socket.native_handle(), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) != 1) continue;
    char byte;
    auto n = ::recv(socket.native_handle(), &byte, 1, 0);
    if (n <= 0) return true;
  }
}

// When a request reaches a connection whose thread is busy until past the connection's head
// deadline, the deadline's watch and the read complete together; the next head must still get
// its deadline, so that the connection, idle after that answer, closes. (It used to wait
// without one: the cause of an idle connection that a loaded machine sometimes never closed.)
TEST(ServerLimits, AHeadDeadlineReachedWhileItsThreadIsBusyStillClosesTheNextIdleWait) {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  std::atomic<bool> blocking{false};
  std::atomic<bool> release{false};
  TestServer server(
      [&](Request& req) -> asio::awaitable<Response> {
        if (req.path == "/block") {
          // Holds the thread itself, which both connections share.
          blocking = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        co_return Response::text(200, "ok");
      },
      options);
  // Plain blocking sockets on this thread: the test's own steps must not wait for the
  // runtime thread the handler holds.
  asio::io_context io;
  auto connect = [&] {
    tcp::socket socket(io);
    socket.connect(server.endpoint);
    return socket;
  };
  auto answer = [](tcp::socket& socket) {
    std::string reply;
    asio::read_until(socket, asio::dynamic_buffer(reply), "ok");
    return reply;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto idle = connect();
  auto busy = connect();
  asio::write(idle, asio::buffer(get));
  EXPECT_TRUE(answer(idle).starts_with("HTTP/1.1 200")) << "first answer";
  // The idle connection's next head is due 300 ms from now. Its thread is held meanwhile,
  // and the request comes while it is held, until the deadline has passed.
  asio::write(busy, asio::buffer(std::string("GET /block HTTP/1.1\r\nHost: x\r\n\r\n")));
  for (int i = 0; i < 1000 && !blocking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(blocking);
  asio::write(idle, asio::buffer(get));
  std::this_thread::sleep_for(options.header_timeout + std::chrono::milliseconds(200));
  release = true;
  EXPECT_TRUE(answer(idle).starts_with("HTTP/1.1 200")) << "second answer";
  EXPECT_TRUE(closes_within(idle, std::chrono::seconds(5)));
  EXPECT_TRUE(answer(busy).starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace corvanel::net::testing
