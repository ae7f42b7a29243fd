#include "net/mcp/transport.h"

#include "net/mcp/envelope.h"
#include "net/server_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <thread>

namespace corvanel::net::mcp {
namespace {

using namespace net::testing;

// What the handlers of one service saw: "wait" requests begun and the cancellations they ended on.
struct HandlerProbe {
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> made{0};
  base::CancelSignal release;  // ends every "hold"
};

// Answers "echo" with its params, "tools/list" with no tools, "gone" with resource-not-found
// "hold" until the probe releases it and "wait" once the request is cancelled.
class EchoHandler : public McpHandler {
 public:
  explicit EchoHandler(std::shared_ptr<HandlerProbe> probe) : probe_(std::move(probe)) { ++probe_->made; }
  Json server_info() const override {
    return Json::parse(R"({"capabilities":{"tools":{}},"serverInfo":{"name":"echo","version":"1"},"instructions":"hi"})");
  }
  asio::awaitable<McpAnswer> call(McpCall call) override {
    if (call.method == "echo") co_return call.params;
    if (call.method == "tools/list") co_return Json{{"tools", Json::array()}};
    if (call.method == "gone") co_return std::unexpected(McpError{kResourceNotFound, "no such thing", nullptr});
    if (call.method == "hold") {
      ++probe_->waiting;
      co_await probe_->release.wait();
      co_return Json::object();
    }
    if (call.method == "wait") {
      ++probe_->waiting;
      co_await call.cancelled.wait();
      ++probe_->cancelled;
      co_return Json::object();
    }
    co_return std::unexpected(method_not_found(call.method));
  }

 private:
  std::shared_ptr<HandlerProbe> probe_;
};

// Waits (in real time, bounded) until `done` holds; false when it never did.
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A request of the stateless revision: its envelope and the headers that mirror it.
std::string stateless_body(const Json& id, const std::string& method, Json params = Json::object()) {
  params["_meta"] = Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                         {"io.modelcontextprotocol/clientCapabilities", Json::object()},
                         {"io.modelcontextprotocol/clientInfo", Json{{"name", "t"}, {"version", "1"}}}};
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

std::vector<std::pair<std::string, std::string>> stateless_headers(const std::string& method,
                                                                   std::string accept = "application/json") {
  return {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}, {"Accept", std::move(accept)}};
}

struct McpFixture {
  explicit McpFixture(McpOptions options = {})
      : probe(std::make_shared<HandlerProbe>()),
        service(std::make_shared<McpService>([probe = probe] { return std::make_shared<EchoHandler>(probe); },
                                             options)),
        server(mcp_router(service)) {}

  HttpResponse post(std::string body, std::optional<std::string> session = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = make_request(http::verb::post, "/mcp", std::move(body));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    if (session) req.set("Mcp-Session-Id", *session);
    for (auto& [name, value] : headers) {
      if (name == "-Host") {
        req.erase(http::field::host);  // sent without one
      } else {
        req.set(name, value);
      }
    }
    req.prepare_payload();
    return server.run(send(std::move(req)));
  }
  // Any method and path, with the given headers.
  HttpResponse request(http::verb verb, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = make_request(verb, std::move(target));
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

  std::shared_ptr<HandlerProbe> probe;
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
                                                                               {"2026-07-28", "2025-11-25"},
                                                                               {"2099-01-01", "2025-11-25"}}) {
    auto res = mcp.post(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")" + asked +
                        R"(","capabilities":{}}})");
    ASSERT_EQ(res.result_int(), 200) << asked;
    EXPECT_EQ(res["Mcp-Session-Id"].size(), 64u);
    Json expected = Json::parse(R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":")" + answered +
                                R"(","capabilities":{"tools":{}},"serverInfo":{"name":"echo","version":"1"},"instructions":"hi"}})");
    EXPECT_EQ(body_of(res), expected) << asked;
  }
  EXPECT_EQ(mcp.service->session_count(), 6u);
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
  std::string session = mcp.initialize("2025-03-26");  // the revision with batches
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

  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session, {{"Content-Type", "text/plain"}})
                .result_int(),
            415);
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session, {{"Accept", "text/html"}}).result_int(),
            406);
}

// Every request passes the Host and Origin screen first: a page in a browser reaches a loopback
// server neither through a name it controls nor from its own origin.
TEST(McpTransport, HostAndOriginScreen) {
  McpFixture mcp;
  std::string session = mcp.initialize();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string refusal;  // exact body of a refusal
  };
  const std::string foreign_host = "Forbidden: Host header is not allowed";
  const std::string foreign_origin = "Forbidden: Origin header is not allowed";
  const std::vector<Case> cases{
      {{{"Host", "127.0.0.1"}}, 200, ""},
      {{{"Host", "localhost:9"}}, 200, ""},
      {{{"Host", "LOCALHOST:1234"}}, 200, ""},
      {{{"Host", "[::1]:80"}}, 200, ""},
      {{{"Host", "[::1]"}}, 200, ""},
      {{{"Host", "evil.example"}}, 403, foreign_host},
      {{{"Host", "127.0.0.1.evil.example:80"}}, 403, foreign_host},
      {{{"Host", "[::2]"}}, 403, foreign_host},
      {{{"Host", "caf\xc3\xa9"}}, 400, "Bad Request: Invalid Host header encoding"},
      {{{"Host", ""}}, 400, "Bad Request: Invalid Host header"},
      {{{"Host", "local host"}}, 400, "Bad Request: Invalid Host header"},
      {{{"Host", "localhost:http"}}, 400, "Bad Request: Invalid Host header"},
      {{{"Host", "localhost:99999"}}, 400, "Bad Request: Invalid Host header"},
      {{{"Host", "[::1"}}, 400, "Bad Request: Invalid Host header"},
      {{{"Host", "user@localhost"}}, 400, "Bad Request: Invalid Host header"},
      {{{"Origin", "http://127.0.0.1:6274"}}, 200, ""},
      {{{"Origin", "http://localhost"}}, 200, ""},
      {{{"Origin", "https://LOCALHOST:8443"}}, 200, ""},
      {{{"Origin", "http://[::1]:3000"}}, 200, ""},
      {{{"Origin", "vscode-webview://localhost"}}, 200, ""},
      {{{"Origin", "http://evil.example.com"}}, 403, foreign_origin},
      {{{"Origin", "https://attacker.test"}}, 403, foreign_origin},
      {{{"Origin", "null"}}, 403, foreign_origin},
      {{{"Origin", "http://localhost.evil.example"}}, 403, foreign_origin},
      {{{"Origin", "http://127.0.0.2"}}, 403, foreign_origin},
      {{{"Origin", "localhost"}}, 403, foreign_origin},
      {{{"Origin", ""}}, 403, foreign_origin},
      // A foreign Host is refused as such, whatever the Origin.
      {{{"Host", "evil.example"}, {"Origin", "http://evil.example"}}, 403, foreign_host},
  };
  for (const Case& c : cases) {
    auto res = mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session, c.headers);
    const std::string label = c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(res.result_int(), c.status) << label;
    if (c.status != 200) {
      EXPECT_EQ(res.body(), c.refusal) << label;
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << label;
    }
  }
  // Without a Host the HTTP server refuses a request before any service sees it; in process,
  // the target's authority stands in for it, and with neither the screen refuses it.
  EXPECT_EQ(std::get<std::string>(mcp.service->screen(Request::make("POST", "/mcp"))->body),
            "Bad Request: missing Host header");
  EXPECT_EQ(mcp.service->screen(Request::make("POST", "/mcp"))->status, 400);
  EXPECT_FALSE(mcp.service->screen(Request::make("POST", "http://localhost:9/mcp")).has_value());
  EXPECT_EQ(mcp.service->screen(Request::make("POST", "http://evil.example/mcp"))->status, 403);

  // An initialize from a foreign page opens nothing.
  const std::size_t sessions = mcp.service->session_count();
  auto foreign = mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                          R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
                          std::nullopt, {{"Origin", "http://evil.example.com"}});
  EXPECT_EQ(foreign.result_int(), 403);
  EXPECT_EQ(foreign["Mcp-Session-Id"], "");
  EXPECT_EQ(mcp.service->session_count(), sessions);
}

// The screen runs before the layers when asked (the knowledge base's budget), after them otherwise.
TEST(McpTransport, TheScreenRunsBeforeOrAfterTheLayers) {
  for (bool before : {false, true}) {
    auto passed = std::make_shared<std::atomic<int>>(0);
    McpOptions options;
    options.screen_before_layers = before;
    options.layers.push_back([passed](Handler inner) -> Handler {
      return [passed, inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
        ++*passed;
        co_return co_await inner(request);
      };
    });
    McpFixture mcp(options);
    EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", std::nullopt, {{"Origin", "null"}}).result_int(),
              403);
    EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", std::nullopt, {{"Host", "evil.example"}})
                  .result_int(),
              403);
    EXPECT_EQ(passed->load(), before ? 0 : 2) << before;
  }
}

TEST(McpTransport, AFailedInitializeOpensNoSession) {
  McpFixture mcp;
  for (const std::string params : {"", R"(,"params":null)", R"(,"params":[1])"}) {
    auto res = mcp.post(R"({"jsonrpc":"2.0","id":"b","method":"initialize")" + params + "}");
    EXPECT_EQ(res.result_int(), 200) << params;
    EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","id":"b","error":{"code":-32602,"message":"Invalid params: initialize needs an object"}})")
        << params;
    EXPECT_EQ(res["Mcp-Session-Id"], "") << params;
  }
  EXPECT_EQ(mcp.service->session_count(), 0u);
  EXPECT_EQ(mcp.probe->made.load(), 0);
}

// Batches exist in 2025-03-26 only; there an initialize must come alone and every other member
// is answered on its own.
TEST(McpTransport, BatchesFollowTheRevision) {
  McpFixture mcp;
  const std::string init_body_head = R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":")";
  const std::string init_body_tail = R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (const std::string revision : {"2024-11-05", "2025-06-18", "2025-11-25", "2099-01-01"}) {
    // [initialize] opens nothing, under the revision it asks for.
    auto opened = mcp.post("[" + init_body_head + revision + init_body_tail + "]");
    EXPECT_EQ(opened.result_int(), 400) << revision;
    EXPECT_EQ(body_of(opened)["error"]["code"], kInvalidRequest) << revision;
    EXPECT_EQ(opened["Mcp-Session-Id"], "") << revision;
    // A session's batch: refused whole, nothing of it run.
    std::string session = mcp.initialize(revision);
    auto batch = mcp.post("[" + ping + R"(,{"jsonrpc":"2.0","id":2,"method":"echo","params":{}}])", session,
                          {{"MCP-Protocol-Version", is_supported_revision(revision) ? revision : "2025-11-25"}});
    EXPECT_EQ(batch.result_int(), 400) << revision;
    EXPECT_EQ(body_of(batch)["id"], nullptr) << revision;
    EXPECT_EQ(body_of(batch)["error"]["code"], kInvalidRequest) << revision;
  }
  const std::size_t sessions = mcp.service->session_count();

  // 2025-03-26: an initialize in a batch is refused, alone or with others, and opens nothing.
  auto alone = mcp.post("[" + init_body_head + "2025-03-26" + init_body_tail + "]");
  EXPECT_EQ(alone.result_int(), 200);
  EXPECT_EQ(alone.body(), R"([{"jsonrpc":"2.0","id":"i","error":{"code":-32600,"message":"Invalid Request: initialize must be sent alone"}}])");
  EXPECT_EQ(alone["Mcp-Session-Id"], "");
  EXPECT_EQ(mcp.service->session_count(), sessions);

  std::string session = mcp.initialize("2025-03-26");
  auto mixed = mcp.post("[" + ping + R"(,{"jsonrpc":"2.0","id":5,"method":"echo","params":3},)" + init_body_head +
                            "2025-03-26" + init_body_tail + R"(,{"jsonrpc":"2.0","id":2,"method":"echo","params":{"a":1}},)"
                            R"({"jsonrpc":"2.0","method":"notifications/x"},7])",
                        session, {{"MCP-Protocol-Version", "2025-03-26"}});
  EXPECT_EQ(mixed.result_int(), 200);
  EXPECT_EQ(mixed.body(),
            R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}},)"
            R"({"jsonrpc":"2.0","id":"i","error":{"code":-32600,"message":"Invalid Request: initialize must be sent alone"}},)"
            R"({"jsonrpc":"2.0","id":2,"result":{"a":1}},)"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}])");
  EXPECT_EQ(mcp.service->session_count(), sessions + 1);
  // The same batch as an event stream: one event per answer.
  auto streamed = mcp.post("[" + ping + R"(,{"jsonrpc":"2.0","id":5,"method":"echo","params":3}])", session,
                           {{"Accept", "text/event-stream"}});
  EXPECT_NE(streamed.body().find(R"(data: {"jsonrpc":"2.0","id":1,"result":{}})"), std::string::npos) << streamed.body();
  EXPECT_NE(streamed.body().find(R"(data: {"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"),
            std::string::npos)
      << streamed.body();
}

// One Allow list, whatever the method; paths below the endpoint reach it, others do not.
TEST(McpTransport, MethodsAndPaths) {
  McpFixture mcp;
  for (http::verb verb : {http::verb::put, http::verb::head, http::verb::patch, http::verb::options}) {
    auto res = mcp.request(verb, "/mcp");
    EXPECT_EQ(res.result_int(), 405) << verb;
    EXPECT_EQ(res[http::field::allow], "GET, POST, DELETE") << verb;
  }
  std::string session = mcp.initialize();
  for (const std::string path : {"/mcp/", "/mcp/deeper/still", "/mcp?x=1"}) {
    auto req = make_request(http::verb::post, path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json");
    req.set("Mcp-Session-Id", session);
    req.prepare_payload();
    auto res = mcp.server.run(mcp.send(std::move(req)));
    EXPECT_EQ(res.result_int(), 200) << path;
    EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << path;
  }
  for (const std::string path : {"/", "/mcpx", "/other/mcp"}) {
    auto res = mcp.request(http::verb::post, path);
    EXPECT_EQ(res.result_int(), 404) << path;
    EXPECT_EQ(res.body(), "") << path;
  }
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

  // A request cancelled by the client gets no answer once its handler stops. The notice is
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
  // Nothing answers it: the client has forgotten the id.
  EXPECT_EQ(cancelled.result_int(), 202);
  EXPECT_EQ(cancelled.body(), "");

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

TEST(McpTransport, TheCapPassesOverASessionWithARequestRunning) {
  McpOptions options;
  options.max_sessions = 2;
  McpFixture mcp(options);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string busy = mcp.initialize();
  std::string idle = mcp.initialize();
  std::thread waiting([&] { mcp.post(R"({"jsonrpc":"2.0","id":"h","method":"hold"})", busy); });
  ASSERT_TRUE(eventually([&] { return mcp.probe->waiting.load() == 1; }));
  EXPECT_EQ(mcp.post(ping, idle).result_int(), 200);  // the busy one is now the least recently used

  std::string third = mcp.initialize();
  EXPECT_EQ(mcp.post(ping, idle).result_int(), 404);
  EXPECT_EQ(mcp.post(ping, third).result_int(), 200);
  // With every session busy the oldest goes all the same: the cap holds.
  std::thread also_waiting([&] { mcp.post(R"({"jsonrpc":"2.0","id":"h2","method":"hold"})", third); });
  ASSERT_TRUE(eventually([&] { return mcp.probe->waiting.load() == 2; }));
  std::string fourth = mcp.initialize();
  EXPECT_EQ(mcp.service->session_count(), 2u);
  mcp.probe->release.cancel();
  waiting.join();
  also_waiting.join();
  EXPECT_EQ(mcp.post(ping, busy).result_int(), 404);
  EXPECT_EQ(mcp.post(ping, third).result_int(), 200);
  EXPECT_EQ(mcp.post(ping, fourth).result_int(), 200);
}

TEST(McpTransport, StatelessRequestsNeedNoSession) {
  McpFixture mcp;
  struct Case {
    std::string method;
    Json params;
    std::string answer;  // exact body
  };
  const std::vector<Case> cases{
      {"server/discover", Json::object(),
       R"({"jsonrpc":"2.0","id":1,"result":{)"
       R"("supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],)"
       R"("capabilities":{"tools":{}},"instructions":"hi",)"
       R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"echo","version":"1"}},)"
       R"("resultType":"complete","ttlMs":0,"cacheScope":"private"}})"},
      {"tools/list", Json::object(),
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[],"resultType":"complete","ttlMs":0,"cacheScope":"private"}})"},
      {"ping", Json::object(),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})"},
      {"initialize", Json{{"protocolVersion", "2026-07-28"}, {"capabilities", Json::object()}},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: initialize"}})"},
      {"gone", Json::object(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"no such thing"}})"},
  };
  for (const Case& c : cases) {
    auto res = mcp.post(stateless_body(1, c.method, c.params), std::nullopt, stateless_headers(c.method));
    EXPECT_EQ(res.result_int(), 200) << c.method;
    EXPECT_EQ(res.body(), c.answer) << c.method;
    EXPECT_EQ(res["Mcp-Session-Id"], "") << c.method;
  }
  // The handler sees the request as sent, its envelope included, and its result gains its type.
  auto echoed = mcp.post(stateless_body("e", "echo", Json{{"a", 1}}), std::nullopt, stateless_headers("echo"));
  Json result = body_of(echoed)["result"];
  EXPECT_EQ(result["a"], 1);
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
  // The envelope alone, without the header, names the revision too.
  EXPECT_EQ(mcp.post(stateless_body(2, "tools/list"), std::nullopt, {{"Accept", "application/json"}}).result_int(), 200);
  EXPECT_EQ(mcp.service->session_count(), 0u);

  // A 2025 session is unaffected, its ping answered as before.
  std::string session = mcp.initialize();
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", session).body(),
            R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST(McpTransport, StatelessRefusalsAnswerTheRequestId) {
  McpFixture mcp;
  struct Case {
    std::string label;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    Json id;
    int code;
  };
  const std::string list = stateless_body(7, "tools/list");
  const std::vector<Case> cases{
      {"no envelope", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", stateless_headers("tools/list"), 400, 7,
       kInvalidParams},
      {"method header disagrees", list, stateless_headers("tools/call"), 400, 7, kHeaderMismatch},
      {"version header disagrees", list,
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Accept", "application/json"}}, 400, 7, kHeaderMismatch},
      {"a later revision", R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{)"
                           R"("io.modelcontextprotocol/protocolVersion":"2030-01-01",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}}}})",
       {{"MCP-Protocol-Version", "2030-01-01"}}, 400, 7, kUnsupportedRevision},
      {"a batch", "[" + list + "]", stateless_headers("tools/list"), 400, nullptr, kInvalidRequest},
  };
  for (const Case& c : cases) {
    auto res = mcp.post(c.body, std::nullopt, c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.label;
    Json body = body_of(res);
    EXPECT_EQ(body["id"], c.id) << c.label;
    EXPECT_EQ(body["error"]["code"], c.code) << c.label << " " << res.body();
  }
  // A notification has nothing to act on without a session.
  auto noted = mcp.post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                        std::nullopt, stateless_headers("notifications/cancelled"));
  EXPECT_EQ(noted.result_int(), 202);
  EXPECT_EQ(mcp.service->session_count(), 0u);
}

TEST(McpTransport, ClosingAStatelessStreamCancelsItsRequest) {
  McpFixture mcp;
  // Answers come as an event stream to a client that accepts one.
  auto streamed = mcp.post(stateless_body(1, "echo"), std::nullopt,
                           stateless_headers("echo", "application/json, text/event-stream"));
  EXPECT_EQ(streamed[http::field::content_type], "text/event-stream");
  EXPECT_NE(streamed.body().find(R"("resultType":"complete")"), std::string::npos) << streamed.body();

  const std::string body = stateless_body("w", "wait");
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Accept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                           "Mcp-Method: wait\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  auto client = std::make_shared<std::optional<Client>>();
  mcp.server.run([&]() -> asio::awaitable<void> {
    client->emplace(co_await Client::connect(mcp.server.endpoint));
    co_await (*client)->write_raw(head + body);
  }());
  ASSERT_TRUE(eventually([&] { return mcp.probe->waiting.load() == 1; }));
  EXPECT_EQ(mcp.probe->cancelled.load(), 0);
  mcp.server.run([&]() -> asio::awaitable<void> {
    (*client)->stream.close();
    co_return;
  }());
  EXPECT_TRUE(eventually([&] { return mcp.probe->cancelled.load() == 1; }));
}

TEST(McpTransport, StatelessRequestsEndWithTheService) {
  McpFixture mcp;
  std::thread waiting([&] {
    auto res = mcp.post(stateless_body("w", "wait"), std::nullopt, stateless_headers("wait"));
    EXPECT_EQ(body_of(res)["error"]["code"], kRequestCancelled) << res.body();
  });
  ASSERT_TRUE(eventually([&] { return mcp.probe->waiting.load() == 1; }));
  mcp.service->close();
  waiting.join();
  // Later requests are served again: close ends what runs, not the service.
  EXPECT_EQ(mcp.post(stateless_body(1, "tools/list"), std::nullopt, stateless_headers("tools/list")).result_int(), 200);
}

TEST(McpTransport, ARunningRequestKeepsItsSessionFromIdlingOut) {
  base::ManualClock clock;
  McpOptions options;
  options.idle_limit = std::chrono::seconds(300);
  options.clock = &clock;
  McpFixture mcp(options);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string quiet = mcp.initialize();
  std::string busy = mcp.initialize();

  std::thread waiting([&] {
    auto res = mcp.post(R"({"jsonrpc":"2.0","id":"h","method":"hold"})", busy);
    EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","id":"h","result":{}})");
  });
  ASSERT_TRUE(eventually([&] { return mcp.probe->waiting.load() == 1; }));

  // Long past the limit: the quiet session ends, the one whose request waits does not.
  clock.advance(std::chrono::seconds(1800));
  EXPECT_EQ(mcp.post(ping, quiet).result_int(), 404);
  EXPECT_EQ(mcp.service->session_count(), 1u);
  mcp.probe->release.cancel();
  waiting.join();

  // Its idle time counts from the answer: just under the limit later it is still there
  // (another session's request is what looks for idle ones) ...
  clock.advance(std::chrono::seconds(299));
  std::string other = mcp.initialize();
  EXPECT_EQ(mcp.service->session_count(), 2u);
  EXPECT_EQ(mcp.post(ping, other).result_int(), 200);
  // ... and past it, without a message, it ends.
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(mcp.post(ping, other).result_int(), 200);
  EXPECT_EQ(mcp.post(ping, busy).result_int(), 404);
}

}  // namespace
}  // namespace corvanel::net::mcp

