// The knowledge-base MCP server of the real corvanel_serve: started from kb-mcp.json on its
// remembered port, driven by the official MCP SDK client and the MCP inspector's command line,
// refusing a wrong token, and gone after Ctrl-C or when the integration is off.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace corvanel::e2e {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

const std::string kToken = "ckb_" + std::string(64, 'e');

void write_knowledge(const std::filesystem::path& dir) {
  write_file(dir / "graph" / "nodes.jsonl",
             R"({"id":"f1","name":"Cell wall","statement":"A rigid layer.","aliases":[],"discipline":"biology","provenance":[{"chatId":"c1","messageId":"m1"}]})"
             "\n");
  write_file(dir / "chats" / "c1.json",
             R"({"id":"c1","title":"Cells","createdAt":"2026-01-05T09:00:00.000Z","messages":[)"
             R"({"role":"user","id":"u0","content":"What is a cell wall?"},)"
             R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"The cell wall is rigid."}]}]})");
}

// The sample knowledge, with the knowledge base switched on at a free loopback port (returned).
std::uint16_t write_knowledge_served_on_a_free_port(const std::filesystem::path& dir) {
  write_knowledge(dir);
  const std::uint16_t kb_port = free_loopback_port();
  write_file(dir / "kb-mcp.json",
             R"({"enabled":true,"port":)" + std::to_string(kb_port) + R"(,"token":")" + kToken + R"("})");
  return kb_port;
}

// The inspector's command line (its own entry, without the launcher of its web client): its standard output, or nothing.
std::optional<Json> inspector(const std::string& url, const std::vector<std::string>& args) {
  std::string command = "node '" +
                        (corvanel::testing::peers_dir() / "node_modules/@modelcontextprotocol/inspector-cli/build/index.js").string() +
                        "' '" + url + "' --transport http --header 'Authorization: Bearer " + kToken + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>/dev/null";
  const std::string output = corvanel::testing::command_output(command);
  try {
    return Json::parse(output);
  } catch (const std::exception&) {
    ADD_FAILURE() << "inspector said: " << output;
    return std::nullopt;
  }
}

int post_status(std::uint16_t port, const std::string& token) {
  auto res = http_request(port, {"POST", "/mcp", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, "{}"});
  return res ? res->status : 0;
}

TEST(KbMcpServer, ServesTheSdkAndTheInspectorOnItsRememberedPort) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("the npm peers are not installed (scripts/deps)");
  corvanel::testing::TempDir dir;
  const std::uint16_t kb_port = write_knowledge_served_on_a_free_port(dir.path());
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.child().stderr_text();
  ASSERT_TRUE(server.child().wait_for_stdout(
      "knowledge-base MCP server listening on loopback port=" + std::to_string(kb_port), kStartLimit))
      << server.child().stdout_text();
  // The record is saved after the start: its port read back is the port served.
  Json record;
  for (int i = 0; i < 100 && !record.contains("port"); ++i) {
    record = Json::parse(read_file(dir / "kb-mcp.json"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(record["port"], kb_port);
  const std::string url = "http://127.0.0.1:" + std::to_string(kb_port) + "/mcp";

  Json calls = Json::array();
  calls.push_back({{"name", "search_knowledge"}, {"arguments", {{"query", "cell"}}}});
  calls.push_back({{"name", "get_node"}, {"arguments", {{"id", "f1"}}}});
  calls.push_back({{"name", "list_sessions"}, {"arguments", Json::object()}});
  calls.push_back({{"name", "get_session"}, {"arguments", {{"id", "c1"}}}});
  calls.push_back({{"name", "get_notebook"}, {"arguments", Json::object()}});
  calls.push_back({{"name", "get_node"}, {"arguments", {{"id", "nope"}}}});
  std::string failure;
  auto seen = corvanel::testing::run_node_peer("mcp_kb_peer.mjs", {{"url", url}, {"token", kToken}, {"calls", calls}}, &failure);
  ASSERT_TRUE(seen) << failure << server.child().stderr_text();
  EXPECT_EQ((*seen)["server"]["name"], "corvanel-knowledge");
  EXPECT_EQ((*seen)["server"]["version"], "0.1.0");
  EXPECT_EQ((*seen)["server"]["title"], "Corvanel knowledge base");
  EXPECT_EQ((*seen)["server"].size(), 3u);
  EXPECT_EQ((*seen)["capabilities"], Json::parse(R"({"resources":{},"tools":{}})"));
  EXPECT_EQ((*seen)["protocolVersion"], "2025-11-25");
  ASSERT_EQ((*seen)["resources"].size(), 2u);
  EXPECT_EQ((*seen)["resources"][0]["uri"], "corvanel://notebook");
  EXPECT_EQ((*seen)["resources"][1]["uri"], "corvanel://session/c1");
  EXPECT_EQ((*seen)["reads"].size(), 2u);
  EXPECT_EQ((*seen)["templates"][0]["uriTemplate"], "corvanel://session/{id}");
  EXPECT_EQ((*seen)["tools"].size(), 5u);
  const Json& results = (*seen)["calls"];
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(Json::parse(results[0]["text"].get<std::string>())["results"][0]["id"], "f1");
  EXPECT_EQ(Json::parse(results[1]["text"].get<std::string>())["provenance"][0]["messageIndex"], 1);
  EXPECT_EQ(Json::parse(results[2]["text"].get<std::string>())["total"], 1);
  EXPECT_EQ(Json::parse(results[3]["text"].get<std::string>())["totalMessages"], 2);
  EXPECT_NE(results[4]["text"].get<std::string>().find("Cell wall"), std::string::npos);
  EXPECT_EQ(results[5]["isError"], true);
  EXPECT_EQ(results[5]["text"], "no fact with id \"nope\"");
  EXPECT_EQ((*seen)["errors"]["cursor"]["code"], -32602);
  EXPECT_EQ((*seen)["errors"]["missing"]["code"], -32002);
  EXPECT_EQ((*seen)["errors"]["subscribe"]["code"], -32601);
  EXPECT_EQ((*seen)["pinged"], true);
  EXPECT_EQ((*seen)["negotiated"], Json::parse(R"({"2024-11-05":"2024-11-05","2025-03-26":"2025-03-26",
    "2025-06-18":"2025-06-18","2025-11-25":"2025-11-25","1999-01-01":"2025-11-25"})"));
  EXPECT_EQ((*seen)["wrongToken"], 401);

  auto listed = inspector(url, {"--method", "tools/list"});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["tools"].size(), 5u);
  auto resources = inspector(url, {"--method", "resources/list"});
  ASSERT_TRUE(resources);
  EXPECT_EQ((*resources)["resources"].size(), 2u);
  auto called = inspector(url, {"--method", "tools/call", "--tool-name", "search_knowledge", "--tool-arg", "query=wall"});
  ASSERT_TRUE(called);
  EXPECT_EQ(Json::parse((*called)["content"][0]["text"].get<std::string>())["total"], 1);

  EXPECT_EQ(post_status(kb_port, "ckb_wrong"), 401);
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
  EXPECT_EQ(post_status(kb_port, kToken), 0);  // nothing listens any more
}

// A started corvanel_serve with the knowledge base on, on a free port; the port, or 0 when it did not start.
std::uint16_t start_kb(Server& server, std::uint16_t kb_port) {
  if (!server.ready()) return 0;
  if (!server.child().wait_for_stdout("knowledge-base MCP server listening on loopback port=" + std::to_string(kb_port),
                                      kStartLimit)) {
    return 0;
  }
  return kb_port;
}

HttpResponse kb_post(std::uint16_t port, const std::string& body, std::optional<std::string> origin,
                     std::optional<std::string> session = std::nullopt,
                     std::optional<std::string> revision = std::nullopt) {
  HttpRequest request{"POST", "/mcp", {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"},
                                       {"Accept", "application/json, text/event-stream"}}, body};
  if (origin) request.headers.emplace_back("Origin", *origin);
  if (session) request.headers.emplace_back("Mcp-Session-Id", *session);
  if (revision) request.headers.emplace_back("MCP-Protocol-Version", *revision);
  auto res = http_request(port, request);
  return res ? *res : HttpResponse{};
}

std::string initialize_body(const std::string& revision) {
  return R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":")" + revision +
         R"(","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
}

// Origins and revisions against the real server: a page's Origin gets nothing (and costs no
// budget), a local client's page and a client without Origin are served; batches only where
// the revision has them; a failed initialize opens nothing.
TEST(KbMcpServer, OriginsAndRevisions) {
  corvanel::testing::TempDir dir;
  const std::uint16_t kb_port = write_knowledge_served_on_a_free_port(dir.path());
  Server server(dir.path());
  ASSERT_EQ(start_kb(server, kb_port), kb_port) << server.child().stdout_text() << server.child().stderr_text();

  // What any page can send without a preflight, beyond the whole budget: refused for its
  // Origin, and the assistant's client is served all the same afterwards.
  for (int i = 0; i < 70; ++i) {
    auto res = http_request(kb_port, {"POST", "/mcp", {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example.com"}},
                                      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 403) << i;
  }

  const std::vector<std::pair<std::optional<std::string>, bool>> origins{
      {std::nullopt, true},           {"http://localhost:6274", true},   {"http://127.0.0.1:9", true},
      {"https://[::1]", true},        {"http://evil.example.com", false}, {"null", false},
      {"https://attacker.test", false}};
  const Json notebook_call = Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_notebook"}})");
  for (const std::string revision : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    auto opened = kb_post(kb_port, initialize_body(revision), std::nullopt);
    ASSERT_EQ(opened.status, 200) << revision << opened.body;
    const std::string session = opened.header("Mcp-Session-Id").value_or("");
    ASSERT_FALSE(session.empty()) << revision;
    for (const auto& [origin, served] : origins) {
      const std::string label = revision + " " + origin.value_or("(no Origin)");
      auto init = kb_post(kb_port, initialize_body(revision), origin);
      EXPECT_EQ(init.status, served ? 200 : 403) << label;
      EXPECT_EQ(init.header("Mcp-Session-Id").has_value(), served) << label;
      if (served) {
        EXPECT_EQ(Json::parse(init.body)["result"]["protocolVersion"], revision) << label;
      }
      auto called = kb_post(kb_port, notebook_call.dump(), origin, session, revision);
      EXPECT_EQ(called.status, served ? 200 : 403) << label;
      if (served) {
        EXPECT_NE(Json::parse(called.body)["result"]["content"][0]["text"].get<std::string>().find("Cell wall"),
                  std::string::npos)
            << label;
      } else {
        EXPECT_EQ(called.body.find("Cell wall"), std::string::npos) << label;
      }
    }
    const bool batches = revision == "2025-03-26";
    auto batch = kb_post(kb_port, R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
                         std::nullopt, session, revision);
    EXPECT_EQ(batch.status, batches ? 200 : 400) << revision << batch.body;
    if (batches) {
      EXPECT_EQ(Json::parse(batch.body).size(), 2u) << batch.body;
    }
    auto batched_init = kb_post(kb_port, "[" + initialize_body(revision) + "]", std::nullopt);
    EXPECT_EQ(batched_init.status, batches ? 200 : 400) << revision << batched_init.body;
    EXPECT_FALSE(batched_init.header("Mcp-Session-Id").has_value()) << revision;
    if (batches) {
      EXPECT_EQ(Json::parse(batched_init.body)[0]["error"]["code"], -32600) << batched_init.body;
    }
  }

  // A failed initialize answers its error and opens nothing to call tools on.
  auto failed = kb_post(kb_port, R"({"jsonrpc":"2.0","id":"b","method":"initialize"})", std::nullopt);
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(Json::parse(failed.body)["error"]["code"], -32602);
  EXPECT_FALSE(failed.header("Mcp-Session-Id").has_value());

  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
}

// The MCP conformance suite's server scenarios (the pinned @modelcontextprotocol/conformance on
// the pinned Node 22) against the real server, through a forwarder that adds the token and
// paces the requests below the budget. Every scenario that applies passes; the list of those
// that cannot apply to a read-only server, each with its reason, is
// tests/peers/mcp_conformance_not_applicable.yaml (a scenario in it that passes fails the run
// too, so the list stays true). Missing peers fail this test: it does not skip.
TEST(KbMcpServer, PassesTheMcpConformanceSuite) {
  corvanel::testing::TempDir dir;
  const std::uint16_t kb_port = write_knowledge_served_on_a_free_port(dir.path());
  Server server(dir.path());
  ASSERT_EQ(start_kb(server, kb_port), kb_port) << server.child().stdout_text() << server.child().stderr_text();
  const Json input{{"url", "http://127.0.0.1:" + std::to_string(kb_port)},
                   {"token", kToken},
                   {"expected", (corvanel::testing::peers_dir() / "mcp_conformance_not_applicable.yaml").string()}};
  std::string failure;
  auto ran = corvanel::testing::run_node_peer("mcp_conformance_peer.mjs", input, &failure);
  ASSERT_TRUE(ran) << failure;
  ASSERT_FALSE(ran->contains("error")) << (*ran)["error"].get<std::string>();
  EXPECT_EQ((*ran)["exitCode"], 0) << (*ran)["output"].get<std::string>();
  EXPECT_GT((*ran)["forwarded"].get<int>(), 0);
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
}

TEST(KbMcpServer, OffMeansNothingListens) {
  corvanel::testing::TempDir dir;
  const std::uint16_t kb_port = free_loopback_port();
  write_file(dir / "kb-mcp.json", R"({"enabled":false,"port":)" + std::to_string(kb_port) + "}");
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.child().stderr_text();
  EXPECT_EQ(post_status(kb_port, kToken), 0);
  EXPECT_EQ(server.child().stdout_text().find("knowledge-base"), std::string::npos);
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0);
}

}  // namespace
}  // namespace corvanel::e2e
