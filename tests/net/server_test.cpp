#include "base/async/timeout.h"
#include "client_test_support.h"
#include "net/router.h"
#include "server_test_support.h"
#include "support/socket_table.h"
#include "support/temp_dir.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>

namespace corvanel::net::testing {
namespace {

Handler text(std::string body) {
  return [body](Request&) -> asio::awaitable<Response> { co_return Response::text(200, body); };
}

Handler echo_body_size() {
  return [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.body();
    if (!body) co_return body.error().response();
    co_return Response::text(200, std::to_string(body->size()));
  };
}

// Whether the acceptor closes: a connection attempt is refused within a few tries (one
// made just before the close may still get through).
asio::awaitable<bool> refuses_connections(tcp::endpoint endpoint) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::connection_refused) co_return true;
    asio::steady_timer pause(ex, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// A program the process starts inherits every descriptor not marked close-on-exec and holds it
// open after the process closed it: a listener so held goes on listening. The server's
// listener, the connection it accepted and the client's kept connection are all marked.
TEST(Server, ItsListenerItsConnectionAndTheClientsAreCloseOnExec) {
  TestServer server(text("ok"));
  const auto port = server.endpoint.port();
  auto client = HttpClient::create(server.rt.executor(), ClientOptions{});
  ASSERT_TRUE(client);
  auto fetched = server.run(fetch(*client, ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/")));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->body, "ok");

  // The kept-alive connection stays open at both ends.
  const auto held = corvanel::testing::socket_descriptors(::getpid());
  int listeners = 0, accepted = 0, outgoing = 0;
  for (const auto& entry : corvanel::testing::tcp_sockets()) {
    const bool ours = entry.local_port == port || entry.remote_port == port;
    const auto fd = held.find(entry.inode);
    if (!ours || fd == held.end()) continue;
    (entry.listening ? listeners : entry.local_port == port ? accepted : outgoing) += 1;
    EXPECT_NE(::fcntl(fd->second, F_GETFD) & FD_CLOEXEC, 0)
        << "socket " << entry.local_port << "->" << entry.remote_port << (entry.listening ? " (listening)" : "");
  }
  EXPECT_EQ(listeners, 1);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(outgoing, 1);
}

TEST(Server, RoutesManyRequestsOverOneKeptAliveConnection) {
  Router router;
  router.route("/api/chats").get(text("list")).post(text("create"));
  router.route("/api/chats/{id}").get([](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "chat " + std::string(req.param("id")));
  });
  router.route("/api/subjects").get(text("subjects"));
  router.fallback(text("static"));
  TestServer server(std::move(router).build());

  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    struct Case {
      http::verb verb;
      std::string target;
      unsigned status;
      std::string body;
    } cases[] = {
        {http::verb::get, "/api/chats", 200, "list"},
        {http::verb::post, "/api/chats", 200, "create"},
        {http::verb::get, "/api/chats/a%2Fb", 200, "chat a/b"},
        {http::verb::get, "/api/chats/", 200, "static"},
        {http::verb::get, "/apiary", 200, "static"},
        {http::verb::delete_, "/api/subjects", 405, ""},
        {http::verb::head, "/api/subjects", 200, ""},
        {http::verb::get, "/api/subjects", 200, "subjects"},
    };
    // (No SCOPED_TRACE here: its stack is per thread and a coroutine may resume elsewhere.)
    for (const auto& c : cases) {
      auto res = co_await client.request(c.verb, c.target);
      EXPECT_EQ(res.result_int(), c.status) << c.target;
      EXPECT_EQ(res.body(), c.body) << c.target;
      EXPECT_TRUE(res.keep_alive()) << c.target;
      if (c.status == 405) {
        EXPECT_EQ(res[http::field::allow], "GET,HEAD");
      }
      // HEAD tells the length the GET answer has.
      if (c.verb == http::verb::head) {
        EXPECT_EQ(res[http::field::content_length], "8");
      }
    }
  }());
}

TEST(Server, BodyLimitsOverTheWire) {
  Router router;
  router.route("/settings/{section}").put(echo_body_size());
  router.route("/upload").post(echo_body_size()).body_limit(3 * 1024 * 1024);
  TestServer server(std::move(router).build());

  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    auto exact = co_await client.request(http::verb::put, "/settings/ui", std::string(kDefaultBodyLimit, 'x'));
    EXPECT_EQ(exact.body(), std::to_string(kDefaultBodyLimit));
    auto big = co_await client.request(http::verb::post, "/upload", std::string(3 * 1024 * 1024, 'x'));
    EXPECT_EQ(big.body(), std::to_string(3 * 1024 * 1024));

  }());

  // One byte over the limit: refused as soon as the length is announced. (The body is not sent:
  // the server closes without reading it, so a client still writing it may see a broken pipe.)
  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    co_await client.write_raw("PUT /settings/ui HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(kDefaultBodyLimit + 1) + "\r\n\r\n");
    auto reply = co_await client.read_until_closed();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
    EXPECT_TRUE(reply.ends_with("Failed to buffer the request body: length limit exceeded")) << reply;
  }());

  // An announced length over the limit is refused without waiting for the body.
  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    co_await client.write_raw("PUT /settings/ui HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n");
    auto reply = co_await client.read_until_closed();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }());
}

TEST(Server, StreamsAChunkedBodyToTheHandlerAndAnswersExpectContinue) {
  Router router;
  router.route("/stream").post([](Request& req) -> asio::awaitable<Response> {
    std::size_t blocks = 0, bytes = 0;
    for (;;) {
      auto block = co_await req.body_reader().next();
      if (!block) co_return block.error().response();
      if (block->empty()) break;
      ++blocks;
      bytes += block->size();
    }
    co_return Response::text(200, std::to_string(bytes) + " in " + std::to_string(blocks > 0));
  });
  TestServer server(std::move(router).build());

  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    co_await client.write_raw(
        "POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    http::response<http::string_body> res;
    co_await http::async_read(client.stream, client.buffer, res, asio::use_awaitable);
    EXPECT_EQ(res.body(), "11 in 1");

    // The interim 100 answer comes once the handler starts reading.
    co_await client.write_raw("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    std::string interim(25, '\0');
    co_await asio::async_read(client.stream, asio::buffer(interim), asio::use_awaitable);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    co_await client.write_raw("abc");
    http::response<http::string_body> after;
    co_await http::async_read(client.stream, client.buffer, after, asio::use_awaitable);
    EXPECT_EQ(after.body(), "3 in 1");
  }());
}

TEST(Server, EveryRequestCarriesThePeerAddress) {
  TestServer server([](Request& req) -> asio::awaitable<Response> {
    if (!req.peer) co_return Response::text(200, "none");
    co_return Response::text(200, req.peer->address().to_string() + ":" + std::to_string(req.peer->port()));
  });
  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    auto res = co_await client.request(http::verb::get, "/");
    auto local = client.local_endpoint();
    EXPECT_EQ(res.body(), local.address().to_string() + ":" + std::to_string(local.port()));
  }());
}

TEST(Server, HandlerCrashAnswers500AndRefusedHeadsAreAnswered) {
  Router router;
  router.route("/crash").get([](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return Response(200);
  });
  router.route("/ok").get(text("ok"));
  ServerOptions options;
  options.header_limit = 1024;
  TestServer server(std::move(router).build(), options);

  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    auto crashed = co_await client.request(http::verb::get, "/crash");
    EXPECT_EQ(crashed.result_int(), 500);
    auto ok = co_await client.request(http::verb::get, "/ok");
    EXPECT_EQ(ok.body(), "ok");

    auto big_head = co_await Client::connect(server.endpoint);
    co_await big_head.write_raw("GET /ok HTTP/1.1\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n");
    auto big_reply = co_await big_head.read_until_closed();
    EXPECT_TRUE(big_reply.starts_with("HTTP/1.1 431")) << big_reply;

    auto garbage = co_await Client::connect(server.endpoint);
    co_await garbage.write_raw("NOT HTTP AT ALL\r\n\r\n");
    auto garbage_reply = co_await garbage.read_until_closed();
    EXPECT_TRUE(garbage_reply.starts_with("HTTP/1.1 400")) << garbage_reply;
  }());
}

// Forms of the request line that a server must accept although the parser alone would refuse
// or misread them: empty lines before it, a later HTTP/1 minor version (read as 1.1), and an
// absolute-form target, whose authority stands in for the Host header, read by its syntax.
// Targets that name no path (a CONNECT's authority, "*") are refused. Each case is followed
// on its connection by a last request, answered too when the case keeps the connection.
TEST(Server, AcceptsEmptyLinesBeforeARequestLaterMinorVersionsAndAbsoluteTargets) {
  ServerOptions options;
  options.header_limit = 1024;
  TestServer server(
      [](Request& req) -> asio::awaitable<Response> {
        co_return Response::text(200, "path=" + req.path + " query=" + req.query + " host=" +
                                          std::string(req.headers.get("Host").value_or("-")) + ";");
      },
      options);
  const std::string last = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // written apart, 20 ms between them
    std::string reply;                // the start of the whole reply
    bool closes;
  } cases[] = {
      {"empty line first", {"\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {"empty lines in pieces", {"\r", "\n\r\n", "GET /a HT", "TP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {"empty lines between requests", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {"nine empty lines", {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"HTTP/1.9", {"GET /a HTTP/1.9\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {"HTTP/1.9 in pieces", {"GET /a HTTP/1.", "9\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {"HTTP/1.9 without a host", {"GET /a HTTP/1.9\r\n\r\n"}, "HTTP/1.1 400", true},
      {"HTTP/2.0", {"GET /a HTTP/2.0\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"absolute", {"GET http://example.test:8080/a?b=1 HTTP/1.1\r\nHost: other\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {"absolute without a path", {"GET HTTPS://example.test?b HTTP/1.1\r\nHost: example.test\r\n\r\n"},
       "HTTP/1.1 200 OK", false},
      {"absolute over HTTP/1.0", {"GET http://example.test/a HTTP/1.0\r\n\r\n"}, "HTTP/1.0 200 OK", true},
      {"absolute without a host", {"GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"absolute with a user", {"GET http://me@example.test/a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"absolute with an IPv6 literal", {"GET http://[::1]:8080/a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {"an authority holding #", {"GET http://127.0.0.1#x/a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"an authority holding a bad escape", {"GET http://exa%zzmple.test/a HTTP/1.1\r\nHost: x\r\n\r\n"},
       "HTTP/1.1 400", true},
      {"a port that is no number", {"GET http://example.test:80x/a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"a port without a host", {"GET http://:80/a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"CONNECT", {"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"}, "HTTP/1.1 400", true},
      {"GET *", {"GET * HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"OPTIONS *", {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400", true},
      {"a request line past the head limit", {"GET /" + std::string(2000, 'a')}, "HTTP/1.1 431", true},
  };
  const std::map<std::string, std::string> bodies = {
      {"absolute", "path=/a query=b=1 host=example.test:8080;"},
      {"absolute without a path", "path=/ query=b host=example.test;"},
      {"absolute over HTTP/1.0", "path=/a query= host=example.test;"},
      {"absolute with an IPv6 literal", "path=/a query= host=[::1]:8080;"},
  };
  for (const auto& c : cases) {
    auto reply = server.run([&]() -> asio::awaitable<std::string> {
      auto client = co_await Client::connect(server.endpoint);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (const auto& piece : c.pieces) {
        co_await client.write_raw(piece);
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
      }
      if (!c.closes) co_await client.write_raw(last);
      co_return co_await client.read_until_closed();
    }());
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.name << ": " << reply;
    auto body = bodies.find(c.name);
    std::string first_body = body != bodies.end() ? body->second : "path=/a query= host=x;";
    if (c.reply.ends_with("200 OK")) {
      EXPECT_NE(reply.find(first_body), std::string::npos) << c.name << ": " << reply;
    }
    EXPECT_EQ(reply.find("path=/last") != std::string::npos, !c.closes) << c.name << ": " << reply;
  }
}

TEST(Server, SendsFileBodiesAndTheirLengthForHead) {
  corvanel::testing::TempDir dir;
  std::string content(200'000, 'z');
  content += "end";
  { std::ofstream(dir / "page.css", std::ios::binary) << content; }
  Router router;
  router.route("/file").get([&](Request&) -> asio::awaitable<Response> {
    auto res = Response::file(200, dir / "page.css", "text/css");
    co_return res ? std::move(*res) : Response(500);
  });
  TestServer server(std::move(router).build());

  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    auto got = co_await client.request(http::verb::get, "/file");
    EXPECT_EQ(got[http::field::content_type], "text/css");
    EXPECT_EQ(got.body(), content);
    auto head = co_await client.request(http::verb::head, "/file");
    EXPECT_EQ(head[http::field::content_length], std::to_string(content.size()));
    EXPECT_EQ(head.body(), "");
  }());
  auto folder = Response::file(200, dir.path(), "text/plain");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::make_error_code(std::errc::is_a_directory));
  EXPECT_FALSE(Response::file(200, dir / "missing", "text/plain"));
}

// A file body larger than the socket buffers, read by a client that starts late (the server
// waits for room many times), arrives whole; a file that shrinks once opened ends the
// connection short of the length announced instead of padding or hanging.
TEST(Server, AFileBodyIsSentWholeToALateReaderOrCutWhenTheFileShrinks) {
  corvanel::testing::TempDir dir;
  std::string content(12 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
  struct Case {
    const char* what;
    std::size_t shrink_to;  // the file's size once the response holds it open
  };
  for (const Case& c : {Case{"whole", content.size()}, Case{"shrunk", 3 * 1024 * 1024}}) {
    const auto path = dir / (std::string(c.what) + ".bin");
    { std::ofstream(path, std::ios::binary) << content; }
    Router router;
    router.route("/file").get([&](Request&) -> asio::awaitable<Response> {
      auto res = Response::file(200, path, "application/octet-stream");
      std::filesystem::resize_file(path, c.shrink_to);
      co_return res ? std::move(*res) : Response(500);
    });
    TestServer server(std::move(router).build());
    server.run([&]() -> asio::awaitable<void> {
      auto client = co_await Client::connect(server.endpoint);
      co_await client.write_raw("GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await late.async_wait(asio::use_awaitable);
      const std::string reply = co_await client.read_until_closed();
      EXPECT_NE(reply.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos) << c.what;
      const auto body_at = reply.find("\r\n\r\n");
      EXPECT_NE(body_at, std::string::npos) << c.what;
      const std::string body = body_at == std::string::npos ? std::string() : reply.substr(body_at + 4);
      EXPECT_EQ(body.size(), c.shrink_to) << c.what;
      EXPECT_TRUE(body == content.substr(0, c.shrink_to)) << c.what;
    }());
  }
}

// Plays its blocks in turn: a text, or none for a failure.
class ScriptedBody final : public BodyProducer {
 public:
  explicit ScriptedBody(std::vector<std::optional<std::string>> blocks) : blocks_(std::move(blocks)) {}
  asio::awaitable<std::optional<std::string_view>> next() override {
    if (next_ == blocks_.size()) co_return std::string_view();
    const auto& block = blocks_[next_++];
    if (!block) co_return std::nullopt;
    co_return std::string_view(*block);
  }

 private:
  std::vector<std::optional<std::string>> blocks_;
  std::size_t next_ = 0;
};

TEST(Server, AStreamedBodyIsSentWholeOrTheConnectionEndsShortOfItsLength) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> blocks;
    std::string sent;  // the body bytes that reach the client
  };
  const std::vector<Case> cases = {
      {"whole", {"abc", "def"}, "abcdef"},
      {"failed", {"abc", std::nullopt}, "abc"},
      {"short", {"abc"}, "abc"},
      {"long", {"abc", "defg"}, "abc"},
  };
  for (const Case& c : cases) {
    Router router;
    router.route("/stream").get([&c](Request&) -> asio::awaitable<Response> {
      co_return Response::streamed(200, StreamedBody{6, std::make_shared<ScriptedBody>(c.blocks)}, "application/zip");
    });
    TestServer server(std::move(router).build());
    server.run([&]() -> asio::awaitable<void> {
      auto client = co_await Client::connect(server.endpoint);
      co_await client.write_raw("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const std::string reply = co_await client.read_until_closed();
      EXPECT_NE(reply.find("Content-Length: 6\r\n"), std::string::npos) << c.what;
      EXPECT_NE(reply.find("Content-Type: application/zip\r\n"), std::string::npos) << c.what;
      const auto body_at = reply.find("\r\n\r\n");
      EXPECT_EQ(reply.substr(body_at + 4), c.sent) << c.what;
      // The whole body leaves a kept-alive connection usable; HEAD sends the length alone.
      auto again = co_await Client::connect(server.endpoint);
      auto head = co_await again.request(http::verb::head, "/stream");
      EXPECT_EQ(head[http::field::content_length], "6") << c.what;
      EXPECT_EQ(head.body(), "") << c.what;
      if (c.sent.size() == 6) {
        auto whole = co_await again.request(http::verb::get, "/stream");
        EXPECT_EQ(whole.body(), "abcdef");
      }
    }());
  }
}

TEST(Server, ASlowClientHoldsUpNobody) {
  TestServer server(text("ok"));
  server.run([&]() -> asio::awaitable<void> {
    auto slow = co_await Client::connect(server.endpoint);
    co_await slow.write_raw("GET / HTTP/1.1\r\nHost: x\r\n");  // the head never ends
    for (int i = 0; i < 3; ++i) {
      auto other = co_await Client::connect(server.endpoint);
      auto res = co_await other.request(http::verb::get, "/");
      EXPECT_EQ(res.body(), "ok");
    }
  }());
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Closes with a reset (RST) rather than a FIN.
void reset(tcp::socket& socket) {
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();
}

TEST(Server, AHandlerLearnsThatItsClientWasResetAfterItsBody) {
  // A reset at once, and one after the client had finished sending (its FIN first).
  for (const bool half_closed_first : {false, true}) {
    base::CancelSignal entered, finished;
    std::atomic<bool> went{false};
    Router router;
    router.route("/work").post([&](Request& req) -> asio::awaitable<Response> {
      auto body = co_await req.body();
      EXPECT_TRUE(body.has_value());
      base::CancelSignal gone = req.client_gone();
      entered.cancel();
      auto waited = co_await base::until_cancelled(pause_for(kLimit), gone);
      went = !waited.has_value();
      finished.cancel();
      co_return Response::text(200, "late");
    });
    TestServer server(std::move(router).build());

    auto client = server.run(Client::connect(server.endpoint));
    server.run(client.write_raw("POST /work HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    server.run(entered.wait());
    if (half_closed_first) {
      client.stream.socket().shutdown(tcp::socket::shutdown_send);
      server.run(pause_for(std::chrono::milliseconds(100)));  // the watch sees the FIN first
    }
    reset(client.stream.socket());
    server.run(finished.wait());
    EXPECT_TRUE(went) << half_closed_first;
    EXPECT_TRUE(server.stop());
  }
}

// A FIN after the request says only that the client has finished sending (some clients and
// proxies half-close so): it reads the answer, and the connection then closes rather than
// waiting for a next request.
TEST(Server, AClientThatHalfClosesIsAnsweredAndThenTheConnectionCloses) {
  base::CancelSignal half_closed;
  Router router;
  router.route("/work").post([&](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.body();
    co_await half_closed.wait();
    base::CancelSignal gone = req.client_gone();
    // Time for the watch to see the FIN, already in the socket.
    auto waited = co_await base::until_cancelled(pause_for(std::chrono::milliseconds(200)), gone);
    co_return Response::text(200, waited.has_value() && body ? std::string(*body) : "gone");
  });
  ServerOptions options;
  options.header_timeout = std::chrono::minutes(10);  // a wait for a next head would outlast the client
  TestServer server(std::move(router).build(), options);

  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    co_await client.write_raw("POST /work HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    client.stream.socket().shutdown(tcp::socket::shutdown_send);
    half_closed.cancel();
    const std::string answer = co_await client.read_until_closed();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nabc")) << answer;
  }());
  EXPECT_TRUE(server.stop());
}

TEST(Server, AClientThatStaysIsNotGoneAndItsConnectionServesOn) {
  std::vector<base::CancelSignal> asked;
  Router router;
  router.route("/ask").post([&](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.body();
    asked.push_back(req.client_gone());
    co_return Response::text(200, body ? std::string(*body) : "");
  });
  TestServer server(std::move(router).build());

  server.run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(server.endpoint);
    for (std::string body : {"one", "two"}) {
      auto reply = co_await client.request(http::verb::post, "/ask", body);
      EXPECT_EQ(reply.body(), body);
    }
    client.stream.socket().close();
    // A watch ends with its request: the close after the answers is nobody's leaving.
    co_await pause_for(std::chrono::milliseconds(50));
  }());
  ASSERT_EQ(asked.size(), 2u);
  for (const base::CancelSignal& gone : asked) EXPECT_FALSE(gone.is_cancelled());
  // A request made in-process has no client to lose.
  Request local = Request::make("GET", "/x");
  EXPECT_FALSE(local.client_gone().is_cancelled());
  EXPECT_TRUE(local.client_gone() == local.client_gone());
  EXPECT_TRUE(server.stop());
}

TEST(Server, GracefulStopFinishesTheRequestInProgressAndClosesIdleConnections) {
  base::CancelSignal entered, release;
  Router router;
  router.route("/slow").get([&](Request&) -> asio::awaitable<Response> {
    entered.cancel();
    co_await release.wait();
    co_return Response::text(200, "finished");
  });
  router.route("/fast").get(text("fast"));
  TestServer server(std::move(router).build());

  auto idle = server.run([&]() -> asio::awaitable<Client> {
    auto client = co_await Client::connect(server.endpoint);
    auto fast = co_await client.request(http::verb::get, "/fast");
    EXPECT_EQ(fast.body(), "fast");
    co_return client;
  }());
  auto busy = server.run(Client::connect(server.endpoint));
  server.run(busy.write_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  server.run(entered.wait());

  server.server.stop.cancel();
  // The idle connection is closed without an answer; new connections are refused.
  EXPECT_EQ(server.run(idle.read_until_closed()), "");
  EXPECT_TRUE(server.run(refuses_connections(server.endpoint)));
  EXPECT_FALSE(server.server.task.finished());

  release.cancel();
  auto reply = server.run(busy.read_until_closed());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("finished"));
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace corvanel::net::testing
