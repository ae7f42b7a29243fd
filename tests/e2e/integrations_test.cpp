// End-to-end over the real corvanel_serve with a paired device: the knowledge-base integration
// switched on from the page's routes and read by the official MCP SDK client at the view's url
// with its token, rotated, switched off and brought back by a restart on its remembered port;
// a book subject chosen against the saved book list; the Claude Code status of the program in
// the data folder, refused before its sign-in and reported after it.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/fake_claude.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace corvanel::e2e {
namespace {

Json answer_of(std::uint16_t port, const HttpRequest& request, int status) {
  auto response = http_request(port, request);
  if (!response) {
    ADD_FAILURE() << request.method << " " << request.target << ": no answer";
    return nullptr;
  }
  EXPECT_EQ(response->status, status) << request.method << " " << request.target << ": " << response->body;
  return Json::parse(response->body);
}

// 0 when nothing answers on the port.
int mcp_status(std::uint16_t port, const std::string& token) {
  auto res = http_request(port, {"POST", "/mcp", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, "{}"});
  return res ? res->status : 0;
}

// The SDK client at `url`: initialises, lists the tools and reads every resource.
std::optional<Json> sdk_reads(const std::string& url, const std::string& token, std::optional<std::string> stale = {}) {
  Json input = {{"url", url}, {"token", token}, {"calls", Json::array()}};
  if (stale) input["staleToken"] = *stale;
  std::string failure;
  auto seen = corvanel::testing::run_node_peer("mcp_kb_peer.mjs", input, &failure);
  EXPECT_TRUE(seen) << failure;
  return seen;
}

TEST(IntegrationRoutesE2e, TheKnowledgeBaseSwitchesRotatesAndComesBackOnItsPort) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("the npm peers are not installed (scripts/deps)");
  testing::TempDir tmp;
  auto data = tmp / "data";
  const std::string device = pair_device(data, "tablet");
  std::optional<Server> server;
  server.emplace(data);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();

  Json view = answer_of(server->port(), device_request("GET", "/api/integrations/kb", device), 200);
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["url"], nullptr);

  view = answer_of(server->port(), device_request("PUT", "/api/integrations/kb", device, R"({"enabled":true})"), 200);
  ASSERT_EQ(view["running"], true) << view.dump();
  const std::string url = view["url"];
  const std::string first_token = view["token"];
  const auto kb_port = view["port"].get<std::uint16_t>();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(kb_port) + "/mcp");
  auto seen = sdk_reads(url, first_token);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["server"]["name"], "corvanel-knowledge");
  EXPECT_EQ((*seen)["tools"].size(), 5u);
  EXPECT_EQ((*seen)["reads"][0]["uri"], "corvanel://notebook");

  view = answer_of(server->port(), device_request("POST", "/api/integrations/kb/token", device), 200);
  const std::string second_token = view["token"];
  ASSERT_NE(second_token, first_token);
  EXPECT_EQ(view["port"], kb_port);
  seen = sdk_reads(url, second_token, first_token);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["staleToken"], 401);
  EXPECT_EQ((*seen)["tools"].size(), 5u);

  view = answer_of(server->port(), device_request("PUT", "/api/integrations/kb", device, R"({"enabled":false})"), 200);
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(mcp_status(kb_port, second_token), 0);  // nothing listens

  // On again, then a restart: the boot start brings it back on the remembered port, same token.
  view = answer_of(server->port(), device_request("PUT", "/api/integrations/kb", device, R"({"enabled":true})"), 200);
  EXPECT_EQ(view["port"], kb_port);
  EXPECT_EQ(view["token"], second_token);
  server->child().signal(SIGINT);
  ASSERT_EQ(server->child().wait_exit(kExitLimit), 0) << server->child().stderr_text();
  EXPECT_EQ(mcp_status(kb_port, second_token), 0);
  server.emplace(data);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();
  ASSERT_TRUE(server->child().wait_for_stdout("knowledge-base MCP server listening on loopback port=" + std::to_string(kb_port),
                                              kStartLimit))
      << server->child().stdout_text();
  view = answer_of(server->port(), device_request("GET", "/api/integrations/kb", device), 200);
  EXPECT_EQ(view["running"], true);
  EXPECT_EQ(view["url"], url);
  EXPECT_EQ(view["token"], second_token);
  seen = sdk_reads(url, second_token);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["server"]["name"], "corvanel-knowledge");
  server->child().signal(SIGINT);
  EXPECT_EQ(server->child().wait_exit(kExitLimit), 0) << server->child().stderr_text();
}

TEST(IntegrationRoutesE2e, ABookSubjectAgainstTheSavedListAndTheClaudeCodeStatus) {
  testing::TempDir tmp;
  auto data = tmp / "data";
  const std::string device = pair_device(data, "tablet");
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  corvanel::testing::write_file(data / "openstax-books.json",
                                R"({"fetchedAt":)" + std::to_string(now_seconds) +
                                    R"(,"books":[{"id":"osbooks-chemistry-bundle/chemistry-2e","title":"Chemistry 2e"}]})");
  corvanel::testing::write_file(data / "chats" / "c1.json",
                                R"({"id":"c1","title":"Acids","createdAt":"2026-01-05T09:00:00.000Z","messages":[]})");
  // Installed at the pinned version, never signed in.
  std::filesystem::create_directories(data / "cli" / "2.1.318");
  corvanel::testing::FakeClaude fake(data / "cli" / "2.1.318");
  Server server(data);
  ASSERT_TRUE(server.ready()) << server.child().stderr_text();

  const Json subjects = answer_of(server.port(), device_request("GET", "/api/subjects", device), 200);
  EXPECT_EQ(subjects["disciplines"].size(), 20u);
  EXPECT_EQ(subjects["books"], Json::parse(R"([{"id":"osbooks-chemistry-bundle/chemistry-2e","title":"Chemistry 2e"}])"));
  const Json chosen = answer_of(
      server.port(),
      device_request("PUT", "/api/chats/c1/subject", device, R"({"discipline":"chemistry","book":"osbooks-chemistry-bundle/chemistry-2e"})"),
      200);
  EXPECT_EQ(chosen["subject"], Json::parse(R"({"discipline":"chemistry","book":"osbooks-chemistry-bundle/chemistry-2e",
                                             "level":null,"kind":"course","source":"user"})"));
  EXPECT_NE(corvanel::testing::read_file(data / "chats" / "c1.json").find("chemistry-2e"), std::string::npos);

  const Json claude = answer_of(server.port(), device_request("GET", "/api/claude-code", device), 403);
  EXPECT_EQ(claude, Json({{"error", "the Claude integration is not connected \xE2\x80\x94 run Connect Claude first"}}));

  // Signed in behind the server's back: the model list probes the connection again, and the
  // status then reports the installed program.
  corvanel::testing::FakeClaude::sign_in(data / "claude-config", R"({"loggedIn":true,"subscriptionType":"max"})");
  std::optional<HttpResponse> status;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ASSERT_TRUE(http_request(server.port(), device_request("GET", "/api/models", device)));
    status = http_request(server.port(), device_request("GET", "/api/claude-code", device));
    if (status && status->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(status->body, R"({"state":"meets-minimum","version":"2.1.318","minimumVersion":"2.1.318"})");

  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
}

}  // namespace
}  // namespace corvanel::e2e
