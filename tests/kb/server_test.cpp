// One knowledge-base server on loopback: the bearer layer in front of the MCP endpoint, the
// handler's answers, the bind refusals, token replacement and the stop.
#include "kb/server.h"

#include "base/async/runtime.h"
#include "kb/handler.h"
#include "kb/scripted_knowledge.h"
#include "kb/serving.h"
#include "kb/tools.h"
#include "support/loopback_http.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace corvanel::kb {
namespace {

using corvanel::testing::LoopbackHttp;
using corvanel::testing::LoopbackResponse;
using testing::ScriptedKnowledge;

const std::string kServerToken = "ckb_" + std::string(64, 'a');

using Served = std::expected<RunningKbServer, KbBindError>;

// The runtime hands results over through a future, which needs a default-constructible value.
boost::asio::awaitable<std::shared_ptr<Served>> serve_for_test(std::string token, KbSocketAddress address,
                                                               KnowledgeSourcePtr knowledge, KbServeOptions options) {
  co_return std::make_shared<Served>(co_await serve_kb_mcp(std::move(token), std::move(address), std::move(knowledge), options));
}

Served serve_on(base::Runtime& rt, KbSocketAddress address, KnowledgeSourcePtr knowledge, KbServeOptions options = {}) {
  return std::move(*rt.block_on(serve_for_test(kServerToken, std::move(address), std::move(knowledge), options)));
}

struct KbServerFixture {
  KbServerFixture() {
    knowledge->map.facts.push_back(KbFact{"f1", "Cell wall", "A rigid layer."});
    for (int i = 0; i < 51; ++i) {
      KbSessionSummary row;
      row.id = "s" + std::to_string(i);
      row.title = i == 0 ? "" : "Session " + std::to_string(i);
      row.kind = "teach";
      knowledge->sessions.push_back(row);
    }
    knowledge->session_markdown["s1"] = "# Session 1";
    options.clock = &clock;
    auto served = serve_on(rt, {"127.0.0.1", 0}, knowledge, options);
    if (!served) throw std::runtime_error(served.error().text());
    server.emplace(std::move(*served));
  }
  ~KbServerFixture() {
    if (server) rt.block_on(stop_kb_server(std::move(*server), base::real_clock()));
  }

  std::uint16_t port() const { return server->address().port; }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  static Headers headers(std::optional<std::string> session = std::nullopt, std::string token = kServerToken) {
    Headers out{{"Content-Type", "application/json"},
                                                         {"Accept", "application/json, text/event-stream"},
                                                         {"Authorization", "Bearer " + token}};
    if (session) out.emplace_back("Mcp-Session-Id", *session);
    return out;
  }
  std::string initialize(LoopbackHttp& http) {
    auto res = http.send("POST", "/mcp", headers(),
                         R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.header("Mcp-Session-Id").value_or("");
  }
  Json rpc(LoopbackHttp& http, const std::string& session, std::string method, Json params = Json::object()) {
    Json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::move(method)}, {"params", std::move(params)}};
    auto res = http.send("POST", "/mcp", headers(session), message.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body);
  }

  base::Runtime rt{2};
  base::ManualClock clock;  // frozen unless a test moves it: the budget refills only then
  KbServeOptions options;
  std::shared_ptr<ScriptedKnowledge> knowledge = std::make_shared<ScriptedKnowledge>();
  std::optional<RunningKbServer> server;
};

TEST(KbServer, AnswersMcpBehindTheBearerLayer) {
  KbServerFixture kb;
  LoopbackHttp http(kb.port());
  const std::string session = kb.initialize(http);
  ASSERT_FALSE(session.empty());

  Json tools = kb.rpc(http, session, "tools/list", {{"cursor", "9"}});
  EXPECT_EQ(tools["result"]["tools"], list_kb_tools());

  Json search = kb.rpc(http, session, "tools/call", {{"name", "search_knowledge"}, {"arguments", {{"query", "cell"}}}});
  EXPECT_EQ(search["result"]["isError"], false);
  EXPECT_EQ(search["result"]["content"][0]["type"], "text");
  EXPECT_EQ(Json::parse(search["result"]["content"][0]["text"].get<std::string>())["results"][0]["id"], "f1");
  Json notebook = kb.rpc(http, session, "tools/call", {{"name", "get_notebook"}});
  EXPECT_EQ(notebook["result"]["content"][0]["text"], "# Notebook");
  Json unknown = kb.rpc(http, session, "tools/call", {{"name", "nope"}, {"arguments", Json::object()}});
  EXPECT_EQ(unknown["result"].dump(), R"({"content":[{"type":"text","text":"unknown tool \"nope\""}],"isError":true})");

  Json first = kb.rpc(http, session, "resources/list");
  ASSERT_EQ(first["result"]["resources"].size(), 51u);
  EXPECT_EQ(first["result"]["resources"][0]["uri"], "corvanel://notebook");
  EXPECT_EQ(first["result"]["resources"][1].dump(),
            R"({"uri":"corvanel://session/s0","name":"s0","title":"Untitled session","description":"A study session's transcript as Markdown.","mimeType":"text/markdown"})");
  EXPECT_EQ(first["result"]["nextCursor"], "50");
  EXPECT_EQ(kb.rpc(http, session, "resources/list", {{"cursor", "0"}}), first);
  Json last = kb.rpc(http, session, "resources/list", {{"cursor", "+50"}});
  EXPECT_EQ(last["result"]["resources"].size(), 1u);
  EXPECT_FALSE(last["result"].contains("nextCursor"));
  for (std::string bad : {"-1", "", " 5", "5 ", "1e2", "x", "18446744073709551616"}) {
    EXPECT_EQ(kb.rpc(http, session, "resources/list", {{"cursor", bad}})["error"].dump(),
              R"({"code":-32602,"message":"unknown cursor"})")
        << bad;
  }
  EXPECT_EQ(kb.rpc(http, session, "resources/list", {{"cursor", "18446744073709551615"}})["result"].dump(),
            R"({"resources":[]})");

  Json templates = kb.rpc(http, session, "resources/templates/list");
  EXPECT_EQ(templates["result"]["resourceTemplates"][0]["uriTemplate"], "corvanel://session/{id}");
  Json read = kb.rpc(http, session, "resources/read", {{"uri", "corvanel://session/s1"}});
  EXPECT_EQ(read["result"].dump(),
            R"({"contents":[{"uri":"corvanel://session/s1","mimeType":"text/markdown","text":"# Session 1"}]})");
  for (std::string uri : {"corvanel://session/", "corvanel://notebook/", "CORVANEL://notebook", "corvanel://session/s9"}) {
    EXPECT_EQ(kb.rpc(http, session, "resources/read", {{"uri", uri}})["error"].dump(),
              R"({"code":-32002,"message":"no resource )" + uri + R"("})");
  }
  EXPECT_EQ(kb.rpc(http, session, "resources/subscribe", {{"uri", "corvanel://notebook"}})["error"]["code"], -32601);

  // Knowledge that fails to read.
  kb.knowledge->failure = "I/O error: gone";
  EXPECT_EQ(kb.rpc(http, session, "resources/list")["error"].dump(), R"({"code":-32603,"message":"I/O error: gone"})");
  EXPECT_EQ(kb.rpc(http, session, "resources/read", {{"uri", "corvanel://notebook"}})["error"]["code"], -32603);
}

TEST(KbServer, RefusesBeforeTheMcpService) {
  KbServerFixture kb;
  LoopbackHttp http(kb.port());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto no_token = http.send("POST", "/mcp", {{"Content-Type", "application/json"}}, ping);
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, "unauthorized");
  EXPECT_EQ(no_token.header("WWW-Authenticate"), "Bearer");
  // A refused request's body is never read, so the server closes its connection after the answer.
  EXPECT_EQ(LoopbackHttp(kb.port()).send("POST", "/mcp", KbServerFixture::headers(std::nullopt, "ckb_wrong"), ping).status,
            401);

  LoopbackHttp fresh(kb.port());
  const std::string session = kb.initialize(fresh);
  // Exactly 64 KiB reaches the service; a byte more is refused.
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":")";
  std::string fits = head + std::string(65'536 - head.size() - 3, 'x') + R"("}})";
  EXPECT_EQ(fresh.send("POST", "/mcp", KbServerFixture::headers(session), fits).status, 200);
  EXPECT_EQ(fresh.send("POST", "/mcp", KbServerFixture::headers(session), fits + " ").status, 413);

  LoopbackHttp other(kb.port());
  auto foreign = KbServerFixture::headers(session);
  foreign.emplace_back("Host", "attacker.example");
  EXPECT_EQ(other.send("POST", "/mcp", foreign, ping).status, 403);
  EXPECT_EQ(LoopbackHttp(kb.port()).send("GET", "/elsewhere", KbServerFixture::headers()).status, 404);
}

TEST(KbServer, BudgetOfSixtyThenFivePerSecond) {
  KbServerFixture kb;
  LoopbackHttp http(kb.port());
  const std::string session = kb.initialize(http);
  for (int i = 0; i < 59; ++i) ASSERT_EQ(kb.rpc(http, session, "ping")["result"], Json::object()) << i;
  auto limited = http.send("POST", "/mcp", KbServerFixture::headers(session), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "1");
  EXPECT_EQ(limited.body, "rate limited");
  kb.clock.advance(std::chrono::milliseconds(200));
  LoopbackHttp again(kb.port());  // a refused request's connection is closed after the answer
  EXPECT_EQ(kb.rpc(again, session, "ping")["result"], Json::object());
}

// A local flood without the token, or with a wrong one, is slowed by a budget of its own and
// leaves the assistant that holds the token its calls.
TEST(KbServer, AFloodWithoutTheTokenLeavesTheHoldersBudget) {
  KbServerFixture kb;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const KbServerFixture::Headers no_token{{"Content-Type", "application/json"}};
  const KbServerFixture::Headers wrong_token = KbServerFixture::headers(std::nullopt, "ckb_" + std::string(64, 'f'));
  auto status = [&](const KbServerFixture::Headers& headers) {
    return LoopbackHttp(kb.port()).send("POST", "/mcp", headers, ping).status;
  };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(status(i % 2 == 0 ? no_token : wrong_token), 401) << i;
  for (const auto* headers : {&no_token, &wrong_token}) {
    auto limited = LoopbackHttp(kb.port()).send("POST", "/mcp", *headers, ping);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("Retry-After"), "1");
    EXPECT_EQ(limited.body, "rate limited");
  }
  LoopbackHttp http(kb.port());
  const std::string session = kb.initialize(http);
  ASSERT_FALSE(session.empty());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(kb.rpc(http, session, "ping")["result"], Json::object()) << i;
  // The flood stays slowed: one refused request's worth comes back after 0.2 seconds.
  kb.clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(status(wrong_token), 401);
  EXPECT_EQ(status(wrong_token), 429);
}

// What any web page can send without a preflight (a text/plain POST, no token) is refused for
// its Origin or its Host before the budget: a page cannot lock the learner's assistant out.
TEST(KbServer, APagesRequestsSpendNoBudget) {
  KbServerFixture kb;
  const std::vector<std::pair<std::string, std::string>> pages{
      {"Origin", "http://evil.example.com"}, {"Origin", "null"}, {"Host", "attacker.example"}};
  for (const auto& page : pages) {
    for (int i = 0; i < 61; ++i) {
      auto res = LoopbackHttp(kb.port()).send("POST", "/mcp", {{"Content-Type", "text/plain"}, page},
                                              R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
      ASSERT_EQ(res.status, 403) << page.second << " " << i;
    }
    // With the token too, a foreign page gets nothing.
    auto with_token = KbServerFixture::headers();
    with_token.push_back(page);
    EXPECT_EQ(LoopbackHttp(kb.port()).send("POST", "/mcp", with_token, "{}").status, 403) << page.second;
  }
  // The budget is whole: the assistant's own client gets its session and its calls.
  LoopbackHttp http(kb.port());
  const std::string session = kb.initialize(http);
  ASSERT_FALSE(session.empty());
  auto from_inspector = KbServerFixture::headers(session);
  from_inspector.emplace_back("Origin", "http://localhost:6274");
  auto listed = http.send("POST", "/mcp", from_inspector, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(listed.status, 200) << listed.body;
  // A local process sending no Origin and a loopback Host, without a token, spends the refused
  // requests' budget.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(LoopbackHttp(kb.port()).send("POST", "/mcp", {{"Content-Type", "application/json"}}, "{}").status, 401) << i;
  }
  EXPECT_EQ(LoopbackHttp(kb.port()).send("POST", "/mcp", {{"Content-Type", "application/json"}}, "{}").status, 429);
}

TEST(KbServer, TokenReplacedWhileServing) {
  KbServerFixture kb;
  const std::string rotated = "ckb_" + std::string(64, 'b');
  set_kb_token(*kb.server, rotated);
  const std::string init = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  EXPECT_EQ(LoopbackHttp(kb.port()).send("POST", "/mcp", KbServerFixture::headers(), init).status, 401);
  EXPECT_EQ(LoopbackHttp(kb.port()).send("POST", "/mcp", KbServerFixture::headers(std::nullopt, rotated), init).status, 200);
}

TEST(KbServer, SwitchedOffAnswersNotFoundOnAnOpenConnectionThenStops) {
  KbServerFixture kb;
  LoopbackHttp http(kb.port());
  const std::string session = kb.initialize(http);
  kb.server->access()->switch_off();
  auto off = http.send("POST", "/mcp", KbServerFixture::headers(session), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "");

  const std::uint16_t port = kb.port();
  kb.rt.block_on(stop_kb_server(std::move(*kb.server), base::real_clock()));
  kb.server.reset();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code refused;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, refused);
  EXPECT_TRUE(refused);
}

TEST(KbServer, BindRefusals) {
  base::Runtime rt{1};
  auto knowledge = std::make_shared<ScriptedKnowledge>();
  struct Case {
    KbSocketAddress address;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{"0.0.0.0", 9000}, "refusing to bind 0.0.0.0:9000: the knowledge-base server binds 127.0.0.1 only"},
           {{"::1", 9000}, "refusing to bind [::1]:9000: the knowledge-base server binds 127.0.0.1 only"},
           {{"127.0.0.2", 1}, "refusing to bind 127.0.0.2:1: the knowledge-base server binds 127.0.0.1 only"},
       }) {
    auto served = serve_on(rt, c.address, knowledge);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().kind, KbBindError::Kind::not_loopback);
    EXPECT_EQ(served.error().text(), c.text);
  }
  boost::asio::ip::tcp::acceptor taken(rt.io(), {boost::asio::ip::address_v4::loopback(), 0});
  auto busy = serve_on(rt, {"127.0.0.1", taken.local_endpoint().port()}, knowledge);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, KbBindError::Kind::bind);
  EXPECT_TRUE(busy.error().text().starts_with("could not bind the knowledge-base listener: ")) << busy.error().text();
}

TEST(KbServer, AServeTaskThatFailsKeepsItsError) {
  base::Runtime rt{1};
  auto serving = std::make_shared<RunningKbServer::Serving>();
  serving->access = std::make_shared<KbAccessState>(kServerToken, GuardClock::now());
  auto failing = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("accept failed for good");
    co_return;
  };
  serving->task = base::spawn_task(rt.executor(), run_kb_server(failing(), serving), "failing serve");
  RunningKbServer server(serving);
  ASSERT_TRUE(rt.block_on(serving->task.join()));
  EXPECT_TRUE(server.ended());
  EXPECT_EQ(server.serve_error(), "accept failed for good");
}

}  // namespace
}  // namespace corvanel::kb
