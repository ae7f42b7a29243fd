// The knowledge-base server against the v2 MCP SDK client pinned to the stateless revision
// (tests/peers): discovery, the tool list, a resource read and a tool call, each a request of
// its own without a session; the SDK checks every result against that revision's schemas.
#include "kb/server.h"

#include "base/async/runtime.h"
#include "kb/scripted_knowledge.h"
#include "kb/serving.h"
#include "kb/tools.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

namespace corvanel::kb {
namespace {

using StatelessServed = std::expected<RunningKbServer, KbBindError>;

boost::asio::awaitable<std::shared_ptr<StatelessServed>> serve_stateless_kb(std::string token,
                                                                            KnowledgeSourcePtr knowledge,
                                                                            KbServeOptions options) {
  KbSocketAddress loopback{"127.0.0.1", 0};
  auto served = co_await serve_kb_mcp(std::move(token), std::move(loopback), std::move(knowledge), options);
  co_return std::make_shared<StatelessServed>(std::move(served));
}

TEST(KbServerPeer, TheStatelessRevisionDiscoversListsReadsAndCalls) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("the npm peers are not installed");
  const std::string token = "ckb_" + std::string(64, 'b');
  base::Runtime rt(2);
  base::ManualClock clock;
  KbServeOptions options;
  options.clock = &clock;
  auto knowledge = std::make_shared<testing::ScriptedKnowledge>();
  knowledge->map.facts.push_back(KbFact{"f1", "Cell wall", "A rigid layer."});
  knowledge->session_markdown["s1"] = "# Session 1";
  auto served = std::move(*rt.block_on(serve_stateless_kb(token, knowledge, options)));
  ASSERT_TRUE(served) << served.error().text();

  const Json input{{"url", "http://127.0.0.1:" + std::to_string(served->address().port) + "/mcp"},
                   {"token", token},
                   {"read", "corvanel://notebook"},
                   {"call", {{"name", "search_knowledge"}, {"arguments", {{"query", "cell"}}}}}};
  std::string failure;
  const auto out = corvanel::testing::run_node_peer("mcp_stateless_peer.mjs", input, &failure);
  rt.block_on(stop_kb_server(std::move(*served), base::real_clock()));
  ASSERT_TRUE(out) << failure;
  ASSERT_FALSE(out->contains("error")) << out->dump();
  EXPECT_EQ((*out)["version"], "2026-07-28");
  EXPECT_EQ((*out)["server"]["name"], "corvanel-knowledge");
  EXPECT_EQ((*out)["tools"].size(), list_kb_tools().size());
  EXPECT_EQ((*out)["read"]["contents"][0]["uri"], "corvanel://notebook");
  EXPECT_EQ((*out)["call"]["isError"], false);
  EXPECT_EQ(Json::parse((*out)["call"]["content"][0]["text"].get<std::string>())["results"][0]["id"], "f1");
  for (const Json& request : (*out)["requests"]) EXPECT_TRUE(request["session"].is_null()) << request.dump();
}

}  // namespace
}  // namespace corvanel::kb
