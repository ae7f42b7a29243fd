// The bridge tool server's own HTTP rules: the bearer guard first, then the Host and Origin
// of the request, then the MCP transport at "/mcp" and every path below it; the shutdown.
#include "bridge/tool_server.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "support/log_capture.h"
#include "support/loopback_http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace corvanel::bridge {
namespace {

using corvanel::testing::LoopbackHttp;

struct ToolServerFixture {
  ToolServerFixture() {
    auto tools = build_bridge_tool_list({{"read", "Reads a file.", Json{{"type", "object"}}}});
    auto [sender, receiver] = base::channel<ToolServerMessage>(kCallChannelSlots);
    calls.emplace(std::move(receiver));
    auto started = rt.block_on(start_bridge_server(*tools, std::move(sender), token));
    if (!started) throw std::runtime_error(started.error());
    server.emplace(std::move(*started));
  }
  ~ToolServerFixture() {
    if (server) rt.block_on(shutdown_bridge_server(std::move(*server)));
  }

  std::vector<std::pair<std::string, std::string>> headers(std::vector<std::pair<std::string, std::string>> more = {}) const {
    std::vector<std::pair<std::string, std::string>> out{{"Authorization", "Bearer " + token},
                                                         {"Content-Type", "application/json"},
                                                         {"Accept", "application/json, text/event-stream"}};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  base::Runtime rt{2};
  const std::string token = base::random_hex_token();
  std::optional<base::Receiver<ToolServerMessage>> calls;
  std::optional<BridgeServer> server;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";

TEST(BridgeToolServer, TheGuardThenTheHostAndOriginThenTheTransport) {
  ToolServerFixture fixture;
  const std::uint16_t port = fixture.server->port;
  const std::string host_refusal = "Forbidden: Host header is not allowed";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // exact, for a refusal
  };
  const std::vector<Case> cases{
      {{{"Host", "127.0.0.1:" + std::to_string(port)}}, 200, ""},
      {{{"Host", "LOCALHOST:1"}}, 200, ""},
      {{{"Host", "[::1]"}}, 200, ""},
      {{{"Host", "evil.example"}}, 403, host_refusal},
      {{{"Host", "localhost.evil.example:80"}}, 403, host_refusal},
      {{{"Host", "local host"}}, 400, "Bad Request: Invalid Host header"},
      {{{"Host", "caf\xc3\xa9"}}, 400, "Bad Request: Invalid Host header encoding"},
      {{{"Origin", "http://localhost:6274"}}, 200, ""},
      {{{"Origin", "http://evil.example.com"}}, 403, "Forbidden: Origin header is not allowed"},
      {{{"Origin", "null"}}, 403, "Forbidden: Origin header is not allowed"},
  };
  for (const Case& c : cases) {
    auto res = LoopbackHttp(port).send("POST", "/mcp", fixture.headers(c.headers), kInitialize);
    const std::string label = c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(res.status, c.status) << label << " " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.body, c.body) << label;
    }
  }
  // The guard comes first: without the token a foreign Host gets 401.
  auto foreign_without_token = LoopbackHttp(port).send(
      "POST", "/mcp", {{"Host", "evil.example"}, {"Content-Type", "application/json"}}, kInitialize);
  EXPECT_EQ(foreign_without_token.status, 401);
  EXPECT_EQ(foreign_without_token.body, "unauthorized");

  // Paths below /mcp reach the transport, behind the guard; others are 404 without it.
  auto below = LoopbackHttp(port).send("POST", "/mcp/below", fixture.headers(), kInitialize);
  EXPECT_EQ(below.status, 200) << below.body;
  EXPECT_TRUE(below.header("Mcp-Session-Id").has_value());
  EXPECT_EQ(LoopbackHttp(port).send("POST", "/mcp/below", {{"Content-Type", "application/json"}}, kInitialize).status,
            401);
  auto elsewhere = LoopbackHttp(port).send("POST", "/elsewhere", {}, "{}");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body, "");
  // Every method but GET, POST and DELETE: one 405 and one Allow list.
  for (const std::string method : {"PUT", "PATCH"}) {
    auto refused = LoopbackHttp(port).send(method, "/mcp", fixture.headers(), "{}");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.header("Allow"), "GET, POST, DELETE") << method;
  }
}

// The shutdown waits for a call still being answered, and returns once its answer is out: it
// starts while the call is unanswered, and is still waiting when the answer comes.
TEST(BridgeToolServer, TheShutdownLetsAnAnsweredCallFinish) {
  ToolServerFixture fixture;
  const std::uint16_t port = fixture.server->port;
  LoopbackHttp http(port);
  auto opened = http.send("POST", "/mcp", fixture.headers(), kInitialize);
  const std::string session = opened.header("Mcp-Session-Id").value_or("");
  ASSERT_FALSE(session.empty());
  corvanel::testing::LoopbackResponse call;
  std::thread caller([&] {
    call = http.send("POST", "/mcp", fixture.headers({{"Mcp-Session-Id", session}}),
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read","arguments":{},)"
                     R"("_meta":{"claudecode/toolUseId":"tu_1"}}})");
  });
  auto message = fixture.rt.block_on(fixture.calls->receive());
  ASSERT_TRUE(message);
  auto& pending = std::get<PendingToolCall>(*message);
  const base::CancelSignal signal = fixture.server->shutdown;
  const base::TaskHandle stopping =
      base::spawn_task(fixture.rt.executor(), shutdown_bridge_server(std::move(*fixture.server)), "bridge shutdown");
  fixture.server.reset();
  // Bounded only so that a shutdown that never starts fails here.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !signal.is_cancelled() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(signal.is_cancelled()) << "the shutdown did not start";
  // While the call waits for its answer, so does the shutdown.
  EXPECT_FALSE(stopping.join_blocking_for(std::chrono::milliseconds(300)).has_value())
      << "the shutdown ended before the call it waits for was answered";
  EXPECT_TRUE(call.body.empty());
  (void)pending.reply.try_send(ToolCallOutput{{engine::ToolResultText{"done"}}, false});
  const auto stopped = stopping.join_blocking_for(std::chrono::minutes(2));
  ASSERT_TRUE(stopped.has_value()) << "the shutdown went on after the call was answered";
  caller.join();
  EXPECT_EQ(call.status, 200);
  EXPECT_NE(call.body.find(R"("text":"done")"), std::string::npos) << call.body;
}

// A bound listener whose address cannot be read ends the start with its own text, and closes.
TEST(BridgeToolServer, AListenerAddressThatCannotBeReadFailsTheStart) {
  // The listener's descriptor is made to name a file that is no socket: its address read fails.
  detail::set_bridge_listener_hook_for_testing([](int listener_fd) {
    const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(not_a_socket, 0);
    ::dup2(not_a_socket, listener_fd);
    ::close(not_a_socket);
  });
  struct ClearHook {
    ~ClearHook() { detail::set_bridge_listener_hook_for_testing({}); }
  } clear_hook;
  base::Runtime rt{1};
  auto tools = build_bridge_tool_list({{"read", "Reads a file.", Json{{"type", "object"}}}});
  auto [sender, receiver] = base::channel<ToolServerMessage>(kCallChannelSlots);
  auto started = rt.block_on(start_bridge_server(*tools, std::move(sender), base::random_hex_token()));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "bridge addr failed: " + std::generic_category().message(ENOTSOCK));
}

// A serving task that fails before the stop ends the bridge server (nobody fired its signal)
// and leaves the warning naming why.
TEST(BridgeToolServer, AFailedServingTaskEndsTheServerWithAWarning) {
  corvanel::testing::LogCapture logs;
  base::TaskHandle serving;
  detail::set_bridge_serve_hook_for_testing([&](const base::TaskHandle& task) { serving = task; });
  struct ClearHook {
    ~ClearHook() { detail::set_bridge_serve_hook_for_testing({}); }
  } clear_hook;
  ToolServerFixture fixture;
  ASSERT_FALSE(serving.finished());
  serving.abort();
  // Bounded only so that a server that never ends fails here rather than at the suite's timeout.
  const auto ended = fixture.server->task.join_blocking_for(std::chrono::minutes(2));
  ASSERT_TRUE(ended.has_value()) << "the bridge server went on after its serving task ended";
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(fixture.server->shutdown.is_cancelled());
  EXPECT_NE(logs.text().find("corvanel_bridge::server warning bridge server error: the HTTP server task crashed"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace corvanel::bridge
