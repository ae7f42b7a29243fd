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
  if (!corvanel::testing::node_peers_installed()) GTEST_SKIP() << "the npm peers are not installed (scripts/deps)";
  corvanel::testing::TempDir dir;
  write_knowledge(dir.path());
  const std::uint16_t kb_port = free_loopback_port();
  write_file(dir / "kb-mcp.json",
             R"({"enabled":true,"port":)" + std::to_string(kb_port) + R"(,"token":")" + kToken + R"("})");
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
