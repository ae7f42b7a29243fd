#include "net/mcp/transport.h"

#include "net/server_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvanel::net::mcp {
namespace {

using namespace net::testing;

// Answers "echo" with its params and "wait" once the request is cancelled.
class EchoHandler : public McpHandler {
 public:
  Json server_info() const override {
    return Json::parse(R"({"capabilities":{"tools":{}},"serverInfo":{"name":"echo","version":"1"},"instructions":"hi"})");
  }
  asio::awaitable<McpAnswer> call(McpCall call) override {
    if (call.method == "echo") co_return call.params;
    if (call.method == "wait") {
      co_await call.cancelled.wait();
      co_return Json::object();
    }
    co_return std::unexpected(method_not_found(call.method));
  }
};

struct McpFixture {
  explicit McpFixture(McpOptions options = {})
      : service(std::make_shared<McpService>([] { return std::make_shared<EchoHandler>(); }, options)),
        server(mcp_router(service)) {}

  HttpResponse post(std::string body, std::optional<std::string> session = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = make_request(http::verb::post, "/mcp", std::move(body));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    if (session) req.set("Mcp-Session-Id", *session);
    for (auto& [name, value] : headers) req.set(name, value);
    req.prepare_payload();
    return server.run(send(std::move(req)));
  }
  asio::awaitable<HttpResponse> send(http::request<http::string_body> req) {
    auto client = co_await Client::connect(server.endpoint);
    co_return co_await client.send(std::move(req));
  }
  std::string initialize(const std::string& revision = "2025-06-18") {
    auto res = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + revision +
                    R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    return std::string(res["Mcp-Session-Id"]);
  }

  std::shared_ptr<McpService> service;
  TestServer server;
};

Json body_of(const HttpResponse& res) { return Json::parse(res.body()); }

TEST(McpTransport, InitializeNegotiatesTheRevision) {
  McpFixture mcp;
  for (auto [asked, answered] : std::vector<std::pair<std::string, std::string>>{{"2024-11-05", "2024-11-05"},
                                                                               {"2025-03-26", "2025-03-26"},
                                                                               {"2025-06-18", "2025-06-18"},
                                                                               {"2025-11-25", "2025-11-25"},
                                                                               {"2099-01-01", "2025-11-25"}}) {
    auto res = mcp.post(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")" + asked +
                        R"(","capabilities":{}}})");
    ASSERT_EQ(res.result_int(), 200) << asked;
    EXPECT_EQ(res["Mcp-Session-Id"].size(), 64u);
    Json expected = Json::parse(R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":")" + answered +
                                R"(","capabilities":{"tools":{}},"serverInfo":{"name":"echo","version":"1"},"instructions":"hi"}})");
    EXPECT_EQ(body_of(res), expected) << asked;
  }
  EXPECT_EQ(mcp.service->session_count(), 5u);
}

TEST(McpTransport, RequestsNeedTheirSession) {
  McpFixture mcp;
  std::string session = mcp.initialize();
  const std::string echo = R"({"jsonrpc":"2.0","id":7,"method":"echo","params":{"a":[1,2]}})";

  auto missing = mcp.post(echo);
  EXPECT_EQ(missing.result_int(), 400);
  EXPECT_EQ(body_of(missing)["error"]["code"], kTransportError);
  // server/discover is refused like any other request before initialize.
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})").result_int(), 400);
  EXPECT_EQ(mcp.post(echo, "nope").result_int(), 404);
  EXPECT_EQ(mcp.post(echo, session, {{"MCP-Protocol-Version", "2024-01-01"}}).result_int(), 400);

  auto answered = mcp.post(echo, session, {{"MCP-Protocol-Version", "2025-06-18"}});
  ASSERT_EQ(answered.result_int(), 200);
  EXPECT_EQ(answered.body(), R"({"jsonrpc":"2.0","id":7,"result":{"a":[1,2]}})");
  // No header: the older revision is assumed and the request goes through.
  EXPECT_EQ(mcp.post(echo, session).result_int(), 200);

  auto again = mcp.post(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})", session);
  EXPECT_EQ(again.result_int(), 400);

  auto del = make_request(http::verb::delete_, "/mcp");
  del.set("Mcp-Session-Id", session);
  EXPECT_EQ(mcp.server.run(mcp.send(std::move(del))).result_int(), 200);
  EXPECT_EQ(mcp.post(echo, session).result_int(), 404);
  EXPECT_EQ(mcp.service->session_count(), 0u);
}

TEST(McpTransport, AnswersOfTheTransportItself) {
  McpFixture mcp;
  std::string session = mcp.initialize();
  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact body; empty for none
  };
  std::vector<Case> cases{
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/nothing"})", 200,
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: tools/nothing"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"echo","params":3})", 400,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"1.0","id":5,"method":"echo"})", 400,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([])", 400, ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
       R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{}}])",
       200, R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])"},
  };
  for (const Case& c : cases) {
    auto res = mcp.post(c.body, session);
    EXPECT_EQ(res.result_int(), c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body(), c.answer) << c.body;
    }
    if (c.status == 202) {
      EXPECT_EQ(res.body(), "") << c.body;
    }
  }
  auto garbled = mcp.post("{not json", session);
  EXPECT_EQ(garbled.result_int(), 400);
  EXPECT_EQ(body_of(garbled)["error"]["code"], kParseError);
}

TEST(McpTransport, HostBodyAndMediaLimits) {
  McpOptions options;
  options.body_limit = 65'536;
  McpFixture mcp(options);
  std::string session = mcp.initialize();
  std::string small = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"p":")";
  std::string fits = small + std::string(65'536 - small.size() - 3, 'x') + R"("}})";
  ASSERT_EQ(fits.size(), 65'536u);
  EXPECT_EQ(mcp.post(fits, session).result_int(), 200);
  EXPECT_EQ(mcp.post(fits + " ", session).result_int(), 413);

  for (auto [host, status] : std::vector<std::pair<std::string, int>>{{"evil.example", 403},
                                                                      {"127.0.0.1.evil.example:80", 403},
                                                                      {"localhost:9", 200},
                                                                      {"LOCALHOST", 200},
                                                                      {"[::1]:80", 200},
                                                                      {"127.0.0.1", 200}}) {
    auto res = mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session, {{"Host", host}});
    EXPECT_EQ(res.result_int(), status) << host;
  }
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session, {{"Content-Type", "text/plain"}})
                .result_int(),
            415);
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session, {{"Accept", "text/html"}}).result_int(),
            406);
}

TEST(McpTransport, EventStreamAnswerForAClientThatAcceptsOnlyStreams) {
  McpFixture mcp;
  std::string session = mcp.initialize();
  auto res = mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"b":true}})", session,
                      {{"Accept", "text/event-stream"}});
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "text/event-stream");
  EXPECT_NE(res.body().find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"b\":true}}\n\n"),
            std::string::npos)
      << res.body();
}

TEST(McpTransport, CancellationAndShutdownEndRequestsAndStreams) {
  base::CancelSignal shutdown;
  McpOptions options;
  options.shutdown = shutdown;
  McpFixture mcp(options);
  std::string session = mcp.initialize();

  // A request cancelled by the client answers -32800 once its handler stops. The notice is
  // repeated until the answer is in, as it may reach the server before the request does.
  std::atomic<bool> answered{false};
  std::thread cancel_later([&] {
    while (!answered.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      mcp.post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})", session);
    }
  });
  auto req = make_request(http::verb::post, "/mcp", R"({"jsonrpc":"2.0","id":"w","method":"wait"})");
  req.set(http::field::content_type, "application/json");
  req.set("Mcp-Session-Id", session);
  req.prepare_payload();
  auto cancelled = mcp.server.run(mcp.send(std::move(req)));
  answered.store(true);
  cancel_later.join();
  EXPECT_EQ(cancelled.body(), R"({"jsonrpc":"2.0","id":"w","error":{"code":-32800,"message":"request cancelled"}})");

  // The session's stream: one at a time, ended by the shutdown signal.
  std::string streamed = mcp.server.run([&]() -> asio::awaitable<std::string> {
    auto client = co_await Client::connect(mcp.server.endpoint);
    co_await client.write_raw("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " +
                              session + "\r\n\r\n");
    auto second = make_request(http::verb::get, "/mcp");
    second.set(http::field::accept, "text/event-stream");
    second.set("Mcp-Session-Id", session);
    auto conflict = co_await mcp.send(std::move(second));
    EXPECT_EQ(conflict.result_int(), 409);
    shutdown.cancel();
    co_return co_await client.read_until_closed();
  }());
  EXPECT_NE(streamed.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(streamed.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(mcp.service->session_count(), 0u);
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session).result_int(), 404);
  EXPECT_EQ(mcp.initialize(), "");  // no new sessions once stopped
}

TEST(McpTransport, SessionsBeyondTheCapEndTheLeastRecentlyUsed) {
  McpOptions options;
  options.max_sessions = 2;
  McpFixture mcp(options);
  std::string first = mcp.initialize();
  std::string second = mcp.initialize();
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", first).result_int(), 200);  // first is fresher
  std::string third = mcp.initialize();
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", second).result_int(), 404);
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", first).result_int(), 200);
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", third).result_int(), 200);
}

}  // namespace
}  // namespace corvanel::net::mcp
