/*
 * Runs the HTTP client against scripted servers on loopback and compares what both ends saw. Each
 * test gives a FakeHttpServer a handler coroutine, which usually picks its answer by request
 * target, then sends requests through a client and waits for the outcome with run or get.
 * Coroutines hand their findings back as values and the checks follow outside, because gtest's
 * ASSERT macros use a plain return, which a coroutine may not contain. The server's connection
 * count is the evidence for reuse and for requests that must not connect. Gates and signals that a
 * handler captures by reference are declared before its server, so they outlive it.
 */
#include "client_test_support.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <sys/socket.h>

#include <atomic>

namespace corvanel::net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Method, target and body are joined by single spaces, so a request without a body is echoed with
// a trailing space: a plain GET of / gives "GET / ".
asio::awaitable<void> echo(FakeExchange& ex) {
  const auto& request = ex.request();
  // (Headers built outside the co_await: g++ 12 cannot keep braced string literals across it.)
  corvanel::testing::FakeHeaders headers{{"X-Reply", "yes"}};
  co_await ex.respond(200, request.method + " " + request.target + " " + request.body, headers);
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port. The acceptor is destroyed on return, and that is what
  // leaves the port without a listener.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST_F(ClientTest, SendsTheRequestAndReadsTheResponse) {
  FakeHttpServer server(echo);
  auto client = make_client({.user_agent = "corvanel/0.1.0"});
  ClientRequest request("POST", server.url("/v1/echo?stream=true"),
                        {{"Authorization", "Bearer key"}, {"Content-Type", "application/json"}}, R"({"a":1})");
  auto answer = run(fetch(client, request));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"(POST /v1/echo?stream=true {"a":1})");
  // The server sent X-Reply and the lookup is in lower case, so the case of a header name must not
  // matter here.
  EXPECT_EQ(answer->headers.get("x-reply"), "yes");
  EXPECT_EQ(answer->url.text(), server.url("/v1/echo?stream=true"));

  auto seen = server.requests().at(0);
  // The port belongs in Host because it is not the default one for http.
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.header("User-Agent"), "corvanel/0.1.0");
  // The caller set no length. The client counts the body itself, and {"a":1} is seven bytes.
  EXPECT_EQ(seen.header("Content-Length"), "7");
  EXPECT_EQ(seen.header("Authorization"), "Bearer key");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");

  // The request's own User-Agent wins; a GET without body sends no Content-Length.
  ASSERT_TRUE(run(fetch(client, ClientRequest("GET", server.url("/"), {{"User-Agent", "other/1"}}))));
  seen = server.requests().at(1);
  EXPECT_EQ(seen.header("User-Agent"), "other/1");
  EXPECT_EQ(seen.header("Content-Length"), std::nullopt);
}

TEST_F(ClientTest, StreamsAChunkedBodyPieceByPieceAndCancelsMidStream) {
  // Opened by the handler once it has seen the connection close. It lets the client side prove
  // that cancelling really closed the socket and did not merely fail the read.
  Gate peer_closed;
  FakeHttpServer server([&](FakeExchange& ex) -> asio::awaitable<void> {
    corvanel::testing::FakeHeaders headers{{"Content-Type", "text/event-stream"}};
    co_await ex.start_chunks(200, headers);
    co_await ex.chunk("data: one\n\n");
    co_await ex.chunk("data: two\n\n");
    co_await ex.wait_until_peer_closes();
    peer_closed.open();
  });
  Gate second_piece;
  auto client = make_client();
  base::CancelSignal cancel;
  // The lambda object is a temporary that lives until run has returned, so the captures the
  // coroutine reaches through it stay valid for its whole life.
  auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto response = co_await client.send({"GET", server.url("/events")}, cancelled_by(cancel));
    if (!response) co_return std::vector<std::string>{response.error().text()};
    // The first pieces arrive while the server still holds the stream open.
    std::string received;
    // Each event is 11 bytes, "data: one" plus two newlines, so 22 bytes are both of them.
    // Counting bytes rather than pieces keeps the test independent of how the reads split or merge
    // the chunks.
    while (received.size() < 22) {
      auto piece = co_await response->body.read_some();
      // A piece has two layers: an empty expected is an error, while an expected holding an empty
      // optional is the regular end of the body. The outer one has to be tested first, since
      // dereferencing it is only allowed when it holds a value.
      if (!piece || !*piece) co_return std::vector<std::string>{"stream ended early"};
      received += **piece;
    }
    seen.push_back(received);
    cancel.cancel();
    // The server sends nothing more and keeps the stream open, so only the cancellation can end
    // this read.
    auto after = co_await response->body.read_some();
    seen.push_back(after ? "no error" : std::string(to_string(after.error().kind)) + ": " + after.error().text());
    // The error has to stick: a read after the failed one reports cancelled again and must not
    // look like the end of the body.
    auto again = co_await response->body.read_some();
    seen.push_back(again ? "no error" : std::string(to_string(again.error().kind)));
    // The wait is bounded so that a connection left open shows up as a wrong string instead of a
    // test that hangs.
    seen.push_back(co_await opened_within(peer_closed, 10s) ? "peer saw close" : "peer still connected");
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"data: one\n\ndata: two\n\n", "cancelled: request was cancelled",
                                               "cancelled", "peer saw close"}));
}

TEST_F(ClientTest, ReadSomeHandsOverEachPieceBeforeTheNextIsSent) {
  // Holds back the second chunk until the client has been handed the first. A client that waited
  // to collect more data before returning a piece would leave both sides waiting for each other.
  Gate next;
  FakeHttpServer server([&](FakeExchange& ex) -> asio::awaitable<void> {
    co_await ex.start_chunks(200);
    co_await ex.chunk("first");
    co_await next.wait();
    co_await ex.chunk("second");
    co_await ex.end_chunks();
  });
  auto client = make_client();
  auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> pieces;
    auto response = co_await client.send({"GET", server.url("/")});
    if (!response) co_return pieces;
    for (;;) {
      auto piece = co_await response->body.read_some();
      // An error and the end of the body both leave the loop here. The comparison of the pieces
      // and the reuse check afterwards would show a stream that broke off early.
      if (!piece || !*piece) break;
      pieces.push_back(**piece);
      next.open();
    }
    co_return pieces;
  }());
  EXPECT_EQ(pieces, (std::vector<std::string>{"first", "second"}));
  // The body was read to its end, so the connection is reused.
  ASSERT_TRUE(get(client, server.url("/")));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ClientTest, CancellationEndsAWaitForTheResponseAndAPreCancelledRequestNeverConnects) {
  base::CancelSignal cancel;
  FakeHttpServer server([&](FakeExchange& ex) -> asio::awaitable<void> {
    cancel.cancel();  // the client gives up while the server has not answered
    co_await ex.wait_until_peer_closes();
  });
  auto client = make_client();
  auto answer = get(client, server.url("/slow"), cancelled_by(cancel));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ClientErrorKind::cancelled);
  EXPECT_EQ(answer.error().text(), "request was cancelled");

  // The signal stays cancelled after its first use, so the next request starts out cancelled. A
  // server of its own makes the connection count start at zero.
  FakeHttpServer untouched(echo);
  answer = get(client, untouched.url("/"), cancelled_by(cancel));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ClientErrorKind::cancelled);
  EXPECT_EQ(untouched.connections(), 0);
}

TEST_F(ClientTest, BodyCapsRefuseOneByteMore) {
  FakeHttpServer server([](FakeExchange& ex) -> asio::awaitable<void> {
    if (ex.request().target == "/chunked") {
      co_await ex.start_chunks(200);
      for (int i = 0; i < 3; ++i) co_await ex.chunk("abcd");
      co_await ex.end_chunks();
    } else {
      co_await ex.respond(200, "12345");
    }
  });
  auto client = make_client();
  auto read_all = [&](std::size_t cap) {
    // The captureless lambda takes what it needs as parameters, which are copied into the
    // coroutine frame. The coroutine therefore does not depend on the lambda object or on the
    // locals of read_all.
    return run([](HttpClient client, std::string url, std::size_t cap) -> asio::awaitable<std::expected<std::string, ClientError>> {
      auto response = co_await client.send({"GET", url});
      if (!response) co_return std::unexpected(response.error());
      co_return co_await response->body.read_all(cap);
    }(client, server.url("/"), cap));
  };
  // The cap is inclusive: the body "12345" passes with a cap of 5 and is refused with a cap of 4.
  EXPECT_EQ(read_all(5), "12345");
  auto over = read_all(4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ClientErrorKind::too_large);
  EXPECT_EQ(over.error().text(), "response body from " + server.url("") + " is larger than 4 bytes");

  // The request's cap applies to a streamed read too.
  auto streamed = run([](HttpClient client, std::string url) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    SendOptions capped;
    // The chunked answer is three pieces of four bytes. The running total goes 4, 8, 12, so the
    // third piece crosses the cap of 10 and is replaced by the error; the two bytes that would
    // still have fitted are not handed over.
    capped.max_body_bytes = 10;
    auto response = co_await client.send({"GET", url}, std::move(capped));
    if (!response) co_return seen;
    for (;;) {
      auto piece = co_await response->body.read_some();
      if (!piece) {
        seen.push_back(std::string(to_string(piece.error().kind)));
        break;
      }
      if (!*piece) break;
      seen.push_back(**piece);
    }
    co_return seen;
  }(client, server.url("/chunked")));
  EXPECT_EQ(streamed, (std::vector<std::string>{"abcd", "abcd", "too_large"}));
}

// A large body comes in pieces of about the size asked for, never in the read buffer's
// smallest reads (each piece costs a trip through the connection's strand).
TEST_F(ClientTest, ALargeBodyComesInPiecesOfTheAskedSize) {
  FakeHttpServer server([](FakeExchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(200, std::string(1'000'000, 'x'));
  });
  auto client = make_client();
  for (const std::size_t asked : {std::size_t{16 * 1024}, std::size_t{128 * 1024}}) {
    auto sizes = run([](HttpClient client, std::string url, std::size_t asked) -> asio::awaitable<std::vector<std::size_t>> {
      std::vector<std::size_t> seen;
      SendOptions options;
      options.body_piece_bytes = asked;
      auto response = co_await client.send({"GET", url}, std::move(options));
      if (!response) co_return seen;
      for (;;) {
        auto piece = co_await response->body.read_some();
        // A failed read ends the loop just like the end of the body. The sum of the sizes below
        // tells them apart, since a broken transfer would fall short of 1,000,000 bytes.
        if (!piece || !*piece) break;
        seen.push_back((*piece)->size());
      }
      co_return seen;
    }(client, server.url("/big"), asked));
    std::size_t total = 0;
    for (std::size_t size : sizes) {
      EXPECT_LE(size, asked);
      total += size;
    }
    EXPECT_EQ(total, 1'000'000u) << asked;
    // Allows pieces to average about a quarter of the asked size, since a read may return less
    // than was asked for. For 16 KiB, 1,000,000 / 16,384 is 61, so up to 4 * 62 = 248 pieces pass;
    // for 128 KiB the limit is 4 * 8 = 32.
    EXPECT_LE(sizes.size(), 4 * (1'000'000 / asked + 1)) << asked;
  }
}

TEST_F(ClientTest, TotalTimeOutCoversTheWaitForTheHeadAndTheBody) {
  FakeHttpServer server([](FakeExchange& ex) -> asio::awaitable<void> {
    if (ex.request().target == "/stall-body") {
      co_await ex.start_chunks(200);
      co_await ex.chunk("a");
    }
    // Both targets end up here and send nothing more: /stall-head before any part of the response,
    // /stall-body after the head and one piece.
    co_await ex.wait_until_peer_closes();
  });
  auto client = make_client();
  auto answer = get(client, server.url("/stall-head"), with_total_timeout(100ms));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ClientErrorKind::timeout);
  // The text names the origin only; the path /stall-head is left out of it.
  EXPECT_EQ(answer.error().text(), "request to http://127.0.0.1:" + std::to_string(server.port()) + " timed out");

  auto body = run([](HttpClient client, std::string url) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Longer than the limit used for the head, so that the head and the first piece have time to
    // arrive. The time-out given to send must then still end the second read.
    auto response = co_await client.send({"GET", url}, with_total_timeout(500ms));
    if (!response) co_return std::vector<std::string>{response.error().text()};
    auto first = co_await response->body.read_some();
    seen.push_back(first && *first ? **first : "no piece");
    auto second = co_await response->body.read_some();
    seen.push_back(second ? "no error" : std::string(to_string(second.error().kind)));
    co_return seen;
  }(client, server.url("/stall-body")));
  EXPECT_EQ(body, (std::vector<std::string>{"a", "timeout"}));
}

// The timer runs on the executor of the calling coroutine, so only that handler is suspended and
// no thread is blocked.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(ClientTest, StallTimeOutEndsAPauseButNotAStreamThatKeepsComing) {
  FakeHttpServer server([](FakeExchange& ex) -> asio::awaitable<void> {
    if (ex.request().target == "/stall-head") co_await ex.wait_until_peer_closes();
    co_await ex.start_chunks(200);
    // Eight pieces 60 ms apart: longer in all than the stall time-out, never paused as long.
    for (int i = 0; i < 8; ++i) {
      co_await ex.chunk("p");
      // At i == 1 two pieces have gone out, so the client has received exactly "pp" when the
      // silence begins.
      if (ex.request().target == "/stall-body" && i == 1) co_await ex.wait_until_peer_closes();
      co_await pause_for(60ms);
    }
    co_await ex.end_chunks();
  });
  // Either time-out may be left unset, which lets the cases try the request's setting, the
  // client's, and both together. A new client for each call means that no pooled connection
  // carries over from one case to the next.
  auto fetch = [&](const std::string& path, std::optional<std::chrono::milliseconds> per_request,
                   std::optional<std::chrono::milliseconds> client_wide) {
    auto stalling = make_client({.stall_timeout = client_wide});
    return run([](HttpClient client, std::string url, std::optional<std::chrono::milliseconds> stall)
                   -> asio::awaitable<std::vector<std::string>> {
      SendOptions options;
      options.stall_timeout = stall;
      auto response = co_await client.send({"GET", url}, std::move(options));
      if (!response) co_return std::vector<std::string>{response.error().text()};
      std::string body;
      // The shape of the result tells how the stream ended. One entry is the whole body, or the
      // error text if no response came; three entries are the body so far, the error, and the
      // error of one more read.
      for (;;) {
        auto piece = co_await response->body.read_some();
        if (!piece) {
          auto again = co_await response->body.read_some();  // the error stays
          co_return std::vector<std::string>{body, piece.error().text(), again ? "read on" : again.error().text()};
        }
        if (!*piece) co_return std::vector<std::string>{body};
        body += **piece;
      }
    }(stalling, server.url(path), per_request));
  };
  // The same text is expected whether the stall hits the wait for the head or a read of the body.
  const std::string stalled = "no data from " + server.url("") + " within the stall time-out";
  EXPECT_EQ(fetch("/", 250ms, std::nullopt), (std::vector<std::string>{"pppppppp"}));
  EXPECT_EQ(fetch("/", std::nullopt, 250ms), (std::vector<std::string>{"pppppppp"}));
  EXPECT_EQ(fetch("/stall-head", 150ms, std::nullopt), (std::vector<std::string>{stalled}));
  EXPECT_EQ(fetch("/stall-body", std::nullopt, 150ms), (std::vector<std::string>{"pp", stalled, stalled}));
  // The request's own setting wins over the client's.
  EXPECT_EQ(fetch("/stall-body", 150ms, 10s), (std::vector<std::string>{"pp", stalled, stalled}));
}

TEST_F(ClientTest, ConnectTimeOutEndsAConnectionThatIsNeverAccepted) {
  // A listener with a full backlog leaves further connection attempts unanswered.
  asio::io_context io;
  // This constructor already listens, with asio's default backlog. The second listen call on the
  // same socket lowers it to zero.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ::listen(acceptor.native_handle(), 0);
  auto endpoint = acceptor.local_endpoint();
  // On Linux a backlog of zero still admits one connection, hence more than one filler. They use
  // plain connect calls because io is not run here, so asynchronous operations on it would not
  // complete.
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(std::make_unique<tcp::socket>(io, tcp::v4()));
    // Without this, a connect that stays unanswered would block the test itself. The results are
    // ignored, as an attempt still in progress is expected.
    fillers.back()->non_blocking(true);
    ::connect(fillers.back()->native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  }
  auto client = make_client({.connect_timeout = 200ms});
  auto answer = get(client, "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/");
  ASSERT_FALSE(answer);
  // Running out of connect time counts as a connect failure; the kind timeout is what the total
  // time-out gives.
  EXPECT_EQ(answer.error().kind, ClientErrorKind::connect);
  EXPECT_EQ(answer.error().text(), "timed out connecting to http://127.0.0.1:" + std::to_string(endpoint.port()));
}

TEST_F(ClientTest, ConnectionsAreReusedOnlyAfterTheWholeBodyWasRead) {
  FakeHttpServer server([](FakeExchange& ex) -> asio::awaitable<void> {
    // Called before the response is written, so the close is announced in its headers.
    if (ex.request().target == "/close") ex.close_after();
    co_await ex.respond(200, std::string(ex.request().target == "/big" ? 1'000'000 : 100, 'x'));
  });
  // A counter in seconds stands in for the steady clock, so idle time passes by adding to it
  // rather than by waiting. The clock function shares ownership, which keeps the counter alive for
  // as long as the client holds the function.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto client = make_client({.idle_timeout = 10s, .clock = [now] {
                               return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
                             }});
  ASSERT_TRUE(get(client, server.url("/")));
  ASSERT_TRUE(get(client, server.url("/")));
  EXPECT_EQ(server.connections(), 1);

  // A body dropped unread, or read in part, takes its connection with it.
  run([](HttpClient client, std::string url) -> asio::awaitable<void> {
    auto unread = co_await client.send({"GET", url + "/"});  // on the pooled connection
    // The first response is still alive and occupies the pooled connection, so this request has to
    // open the second one. Both are dropped when the coroutine ends, which leaves nothing to reuse
    // for the next request.
    auto partly = co_await client.send({"GET", url + "/big"});
    if (partly) (void)co_await partly->body.read_some();
  }(client, server.url("")));
  EXPECT_EQ(server.connections(), 2);
  ASSERT_TRUE(get(client, server.url("/")));
  EXPECT_EQ(server.connections(), 3);

  // Idle past the idle time-out: a new connection.
  *now += 9;
  // The clock stands at 9 s, under the limit of 10, so the third connection is used once more.
  ASSERT_TRUE(get(client, server.url("/")));
  EXPECT_EQ(server.connections(), 3);
  *now += 10;
  // The clock stands at 19 s and the connection was last used at 9 s. A gap equal to the time-out
  // must already bring a new connection.
  ASSERT_TRUE(get(client, server.url("/")));
  EXPECT_EQ(server.connections(), 4);

  // "Connection: close" from the server ends reuse.
  ASSERT_TRUE(get(client, server.url("/close")));
  ASSERT_TRUE(get(client, server.url("/")));
  // The /close request itself still ran on the fourth connection; only the request after it needs
  // the fifth.
  EXPECT_EQ(server.connections(), 5);
}

TEST_F(ClientTest, AnIdleConnectionThePeerClosedIsReplacedSilently) {
  FakeHttpServer server([](FakeExchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(200, "ok");
    ex.close_after();  // closes without announcing it
  });
  auto client = make_client();
  // From the second round on, the connection used before has been closed by the server. Each
  // request must still succeed, on a connection of its own, with no error reaching the caller.
  for (int i = 0; i < 3; ++i) {
    auto answer = get(client, server.url("/"));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(ClientTest, BodiesDelimitedByCloseAndHeadResponsesAreRead) {
  FakeHttpServer server([](FakeExchange& ex) -> asio::awaitable<void> {
    if (ex.request().method == "HEAD") {
      // Content-Length tells what a GET would have returned, and no body follows. The client has
      // to conclude that from the request method, or it would wait for 100 bytes that do not come.
      co_await ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    } else {
      // With neither a length nor chunks, the close of the connection is the only mark of where
      // the body ends.
      co_await ex.write_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
      ex.close_after();
    }
  });
  auto client = make_client();
  auto whole = get(client, server.url("/"));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->body, "all of it");

  auto head = run(fetch(client, ClientRequest("HEAD", server.url("/"))));
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->headers.get("content-length"), "100");
  EXPECT_EQ(head->body, "");
  ASSERT_TRUE(run(fetch(client, ClientRequest("HEAD", server.url("/")))));
  // The first connection was used up by the body that ended with its close. The second served both
  // HEAD requests, so a response without a body leaves its connection reusable.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(ClientTest, FailuresHaveKindsAndTextsWithoutSecrets) {
  FakeHttpServer server([](FakeExchange& ex) -> asio::awaitable<void> {
    const auto& target = ex.request().target;
    if (target.starts_with("/garbage")) co_await ex.write_raw("HELLO\r\n\r\n");
    // The head is valid and promises ten bytes, but only three arrive before the close. The
    // failure therefore comes while the body is read, not from the wait for the response.
    if (target.starts_with("/truncated")) co_await ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    if (target.starts_with("/huge-head")) {
      // The header is well formed; its 70,000 byte value is what makes the client reject the head.
      co_await ex.write_raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
    }
    ex.close_after();
  });
  auto origin = "http://127.0.0.1:" + std::to_string(server.port());
  auto refused_origin = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string url;
    ClientErrorKind kind;
    // Only the start is compared, up to the opening parenthesis, because the detail after it
    // depends on the cause.
    std::string text_prefix;
  };
  const Case cases[] = {
      {refused_origin + "/v1?key=SECRET", ClientErrorKind::connect, "could not connect to " + refused_origin + " ("},
      {origin + "/garbage?key=SECRET", ClientErrorKind::protocol, "invalid response from " + origin + " ("},
      {origin + "/truncated?key=SECRET", ClientErrorKind::network,
       "connection to " + origin + " closed before the body was complete ("},
      {origin + "/huge-head?key=SECRET", ClientErrorKind::protocol, "invalid response from " + origin + " ("},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto answer = run(fetch(client, ClientRequest("GET", c.url, {{"Authorization", "Bearer SECRET"}})));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_TRUE(answer.error().text().starts_with(c.text_prefix)) << answer.error().text();
    // The word stands in the query of every URL and in the Authorization header, so an error that
    // quoted either of them would be caught here.
    EXPECT_EQ(answer.error().text().find("SECRET"), std::string::npos);
  }
}

TEST_F(ClientTest, RequestsThatCannotBeSentAsGivenAreRefusedBeforeConnecting) {
  FakeHttpServer server(echo);
  struct Case {
    ClientRequest request;
    std::string text;
  };
  // The first three cases fail on the URL: its scheme, its syntax, its missing host. The other
  // three fail on what goes into the head. A line break inside a header value would otherwise end
  // that line and let the rest pass as a header of its own.
  const Case cases[] = {
      {{"GET", "ftp://127.0.0.1/file"}, "unsupported URL scheme ftp"},
      {{"GET", "not a url"}, "invalid URL ("},
      {{"GET", "http:///no-host"}, "URL has no host"},
      {{"GE T", server.url("/")}, "invalid request method"},
      {{"GET", server.url("/"), {{"Bad Name", "x"}}}, "invalid header name"},
      {{"GET", server.url("/"), {{"X-Token", "a\r\nInjected: yes"}}}, "header X-Token has an invalid value"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = run(fetch(client, c.request));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientErrorKind::invalid_request);
    EXPECT_TRUE(answer.error().text().starts_with(c.text)) << answer.error().text();
  }
  // Checked once for the whole table: the cases that do name this server must not have reached it
  // either.
  EXPECT_EQ(server.connections(), 0);
}

// Two requests in flight at once (both heads received before either body is read), each
// on a client handle of its own; true when both bodies were read.
asio::awaitable<bool> two_in_flight(HttpClient a, HttpClient b, std::string url) {
  // The first response keeps its connection busy until its body has been read, so the second send
  // cannot share it.
  auto first = co_await a.send({"GET", url});
  auto second = co_await b.send({"GET", url});
  if (!first || !second) co_return false;
  // Both bodies are read to the end so that both connections can go back to the pool; a body left
  // unread would cost its connection.
  auto first_body = co_await first->body.read_all(1024);
  auto second_body = co_await second->body.read_all(1024);
  co_return first_body && second_body;
}

TEST_F(ClientTest, ACopyOfTheClientSharesItsConnections) {
  FakeHttpServer server(echo);
  auto client = make_client();
  auto copy = client;
  ASSERT_TRUE(run(two_in_flight(client, copy, server.url("/"))));
  EXPECT_EQ(server.connections(), 2);
  ASSERT_TRUE(get(copy, server.url("/")));
  ASSERT_TRUE(get(client, server.url("/")));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(ClientTest, ThePoolKeepsNoMoreIdleConnectionsThanItsBound) {
  FakeHttpServer server(echo);
  // Both connections become idle after the pair below, but only one may stay. The next pair takes
  // that one and opens one more, which makes 2 + 1 = 3.
  auto client = make_client({.max_idle_per_host = 1});
  ASSERT_TRUE(run(two_in_flight(client, client, server.url("/"))));
  EXPECT_EQ(server.connections(), 2);
  // One of the two was kept; the second pair needs one new connection.
  ASSERT_TRUE(run(two_in_flight(client, client, server.url("/"))));
  EXPECT_EQ(server.connections(), 3);
}

}  // namespace
}  // namespace corvanel::net
