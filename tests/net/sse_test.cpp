#include "base/async/timeout.h"
#include "net/router.h"
#include "server_test_support.h"
#include "support/log_capture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace corvanel::net::testing {
namespace {

// Fires a signal when the producer's frame goes away (it returned or was cancelled).
struct FireOnExit {
  base::CancelSignal signal;
  ~FireOnExit() { signal.cancel(); }
};

// Waits for a signal, at most the client limit; false when it did not fire.
asio::awaitable<bool> fired(base::CancelSignal signal) {
  auto result = co_await base::with_timeout(signal.wait(), kLimit);
  co_return result.has_value();
}

// Reads an event stream's head, then its body as it comes.
class StreamReader {
 public:
  static asio::awaitable<StreamReader> open(tcp::endpoint endpoint, http::verb verb = http::verb::get) {
    auto client = co_await Client::connect(endpoint);
    StreamReader reader{std::move(client)};
    reader.parser_->body_limit(boost::none);
    reader.parser_->skip(verb == http::verb::head);
    auto req = make_request(verb, "/events");
    reader.client_.stream.expires_after(kLimit);
    co_await http::async_write(reader.client_.stream, req, asio::use_awaitable);
    co_await http::async_read_header(reader.client_.stream, reader.client_.buffer, *reader.parser_, asio::use_awaitable);
    co_return reader;
  }

  const auto& head() { return parser_->get(); }
  const std::string& body() { return parser_->get().body(); }

  // Reads until the body holds `text`; the body so far.
  asio::awaitable<std::string> until(std::string_view text) {
    while (body().find(text) == std::string::npos && !parser_->is_done()) co_await read_some();
    co_return body();
  }
  // Reads to the end of the body (the last chunk).
  asio::awaitable<std::string> to_end() {
    while (!parser_->is_done()) co_await read_some();
    co_return body();
  }
  Client& client() { return client_; }

 private:
  explicit StreamReader(Client client) : client_(std::move(client)) {}

  asio::awaitable<void> read_some() {
    client_.stream.expires_after(kLimit);
    co_await http::async_read_some(client_.stream, client_.buffer, *parser_, asio::use_awaitable);
  }

  Client client_;
  std::unique_ptr<http::response_parser<http::string_body>> parser_ =
      std::make_unique<http::response_parser<http::string_body>>();
};

// A server whose GET /events answers the given producer, ended by `end`.
Handler stream_route(SseProducer producer, base::CancelSignal end, std::chrono::milliseconds keep_alive) {
  Router router;
  router.route("/events").get([=](Request&) -> asio::awaitable<Response> {
    auto res = Response::event_stream(producer, keep_alive);
    res.end_stream_on(end);
    co_return res;
  });
  return std::move(router).build();
}

constexpr auto kQuiet = std::chrono::milliseconds(std::chrono::hours(1));

TEST(EventStream, EventsArriveOneByOneAndTheStreamEndsWhenItsSignalFires) {
  base::CancelSignal gate, end, producer_gone;
  auto producer = [=](SseWriter& out) -> asio::awaitable<void> {
    FireOnExit guard{producer_gone};
    co_await out.send("first", R"({"n":1})");
    co_await gate.wait();
    co_await out.send("second", "{}");
    co_await base::CancelSignal().wait();
  };
  TestServer server(stream_route(producer, end, kQuiet));

  auto reader = server.run(StreamReader::open(server.endpoint));
  EXPECT_EQ(reader.head().result_int(), 200);
  EXPECT_EQ(reader.head()[http::field::content_type], "text/event-stream");
  EXPECT_EQ(reader.head()[http::field::cache_control], "no-cache");
  EXPECT_EQ(server.run(reader.until("\n\n")), "event: first\ndata: {\"n\":1}\n\n");

  gate.cancel();
  EXPECT_EQ(server.run(reader.until("second")), "event: first\ndata: {\"n\":1}\n\nevent: second\ndata: {}\n\n");

  end.cancel();
  EXPECT_EQ(server.run(reader.to_end()), "event: first\ndata: {\"n\":1}\n\nevent: second\ndata: {}\n\n");
  EXPECT_TRUE(producer_gone.is_cancelled());
  EXPECT_EQ(server.run(reader.client().read_until_closed()), "");
}

TEST(EventStream, EndsAfterTheQueuedEventsWhenTheProducerReturns) {
  auto producer = [](SseWriter& out) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) co_await out.send("n", std::to_string(i));
  };
  TestServer server(stream_route(producer, {}, kQuiet));
  auto reader = server.run(StreamReader::open(server.endpoint));
  auto body = server.run(reader.to_end());
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "event: n\ndata: " + std::to_string(i) + "\n\n";
  EXPECT_EQ(body, expected);
}

TEST(EventStream, SharedWireTextIsSentAsIsAndDrainedWaitsForTheClientToTakeIt) {
  // More than the socket buffers hold, so the write stays unfinished until the client reads.
  auto big = std::make_shared<const std::string>(format_sse_event("big", std::string(32 << 20, 'x')));
  base::CancelSignal drained;
  auto producer = [=](SseWriter& out) -> asio::awaitable<void> {
    co_await out.send_wire(big);
    co_await out.drained();
    drained.cancel();
    co_await out.send("after", "{}");
  };
  TestServer server(stream_route(producer, {}, kQuiet));
  auto reader = server.run(StreamReader::open(server.endpoint));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(drained.is_cancelled());
  auto body = server.run(reader.to_end());
  EXPECT_TRUE(drained.is_cancelled());
  EXPECT_EQ(body, *big + "event: after\ndata: {}\n\n");
}

TEST(EventStream, SendsKeepAliveCommentsAndStopsTheProducerWhenTheClientGoes) {
  base::CancelSignal producer_gone;
  auto producer = [=](SseWriter&) -> asio::awaitable<void> {
    FireOnExit guard{producer_gone};
    co_await base::CancelSignal().wait();
  };
  TestServer server(stream_route(producer, {}, std::chrono::milliseconds(20)));
  auto reader = server.run(StreamReader::open(server.endpoint));
  auto body = server.run(reader.until(":\n\n:\n\n"));
  EXPECT_TRUE(body.starts_with(":\n\n:\n\n")) << body;

  reader.client().stream.close();
  EXPECT_TRUE(server.run(fired(producer_gone)));
}

TEST(EventStream, ACrashedProducerIsLoggedAndItsStreamEndsAfterWhatItQueued) {
  struct Case {
    const char* name;
    SseProducer producer;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"throws after an event",
       [](SseWriter& out) -> asio::awaitable<void> {
         co_await out.send("a", "{}");
         throw std::runtime_error("producer broke");
       },
       "event: a\ndata: {}\n\n"},
      {"throws before its first wait", [](SseWriter&) -> asio::awaitable<void> { throw std::runtime_error("producer broke"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvanel::testing::LogCapture logs;
    ServerOptions options;
    options.log_target = "test::sse";
    TestServer server(stream_route(c.producer, {}, kQuiet), options);
    auto reader = server.run(StreamReader::open(server.endpoint));
    EXPECT_EQ(server.run(reader.to_end()), c.body);
    EXPECT_NE(logs.text().find("test::sse error event stream producer crashed error="), std::string::npos)
        << logs.text();
    EXPECT_NE(logs.text().find("producer broke"), std::string::npos) << logs.text();
  }
}

TEST(EventStream, AProducerHeldByAFullQueueIsStoppedWhenTheClientGoes) {
  corvanel::testing::LogCapture logs;
  base::CancelSignal producer_gone;
  std::atomic<int> sent = 0;
  const std::string block(64 * 1024, 'x');
  auto producer = [=, &sent](SseWriter& out) -> asio::awaitable<void> {
    FireOnExit guard{producer_gone};
    for (;;) {
      co_await out.send("block", block);
      ++sent;
      // A wait of its own between events, as a real producer has: one that only sends would
      // never reach an operation that its cancellation ends.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  ServerOptions options;
  options.log_target = "test::sse";
  TestServer server(stream_route(producer, {}, kQuiet), options);
  auto reader = server.run(StreamReader::open(server.endpoint));
  // The client reads nothing more: the socket's buffers fill, then the queue, and the producer
  // waits for room.
  int before = -1;
  while (sent.load() != before) {
    before = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(before, 64);
  reader.client().stream.close();
  EXPECT_TRUE(server.run(fired(producer_gone)));
  EXPECT_EQ(logs.text().find("producer crashed"), std::string::npos) << logs.text();
  // The server goes on serving.
  auto next = server.run(StreamReader::open(server.endpoint));
  EXPECT_EQ(next.head().result_int(), 200);
}

TEST(EventStream, ServerStopEndsOpenStreams) {
  auto producer = [](SseWriter& out) -> asio::awaitable<void> {
    co_await out.send("hello", "{}");
    co_await base::CancelSignal().wait();
  };
  TestServer server(stream_route(producer, {}, kQuiet));
  auto reader = server.run(StreamReader::open(server.endpoint));
  server.run(reader.until("hello"));
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(server.run(reader.to_end()), "event: hello\ndata: {}\n\n");
}

TEST(EventStream, AStreamWhoseSignalHasFiredSendsItsHeadAndEnds) {
  base::CancelSignal end;
  end.cancel();
  bool ran = false;
  auto producer = [&](SseWriter& out) -> asio::awaitable<void> {
    ran = true;
    co_await out.send("never", "{}");
  };
  TestServer server(stream_route(producer, end, kQuiet));
  auto reader = server.run(StreamReader::open(server.endpoint));
  EXPECT_EQ(reader.head().result_int(), 200);
  EXPECT_EQ(server.run(reader.to_end()), "");
  EXPECT_FALSE(ran);

  auto head = server.run(StreamReader::open(server.endpoint, http::verb::head));
  EXPECT_EQ(head.head()[http::field::content_type], "text/event-stream");
}

TEST(EventStream, OnlyEventStreamsTakeEndSignals) {
  auto res = Response::json(200, Json::object());
  base::CancelSignal fired_signal;
  fired_signal.cancel();
  res.end_stream_on(fired_signal);
  EXPECT_FALSE(res.is_event_stream());
  EXPECT_EQ(res.body_text(), "{}");
}

}  // namespace
}  // namespace corvanel::net::testing
