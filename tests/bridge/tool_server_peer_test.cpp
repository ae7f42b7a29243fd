// The bridge tool server against the MCP SDK's own clients (tests/peers): list, a call carrying
// the tool-use id in `_meta`, and a call the client aborts, which reaches the session as a
// Cancel; with the v2 client pinned to the stateless revision, discovery instead of initialize,
// no session on any request, and the abort by closing the call's stream.
#include "bridge/tool_server.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <mutex>
#include <thread>

namespace corvanel::bridge {
namespace {

// The session side: answers `read` of a.md with its id, answers after.md once a Cancel has
// come, keeps the other calls waiting, records what arrived.
struct TurnSide {
  std::mutex mutex;
  std::vector<std::string> seen;  // "call <id>" or "cancel <id>"
};

boost::asio::awaitable<void> answer_calls(base::Receiver<ToolServerMessage> calls, std::shared_ptr<TurnSide> side) {
  std::vector<base::Sender<ToolCallReply>> waiting;
  std::optional<base::Sender<ToolCallReply>> after;
  bool cancel_seen = false;
  auto answer_after = [&] {
    if (after && cancel_seen) {
      (void)after->try_send(ToolCallOutput{{engine::ToolResultText{"read tu_after"}}, false});
      after.reset();
    }
  };
  while (auto message = co_await calls.receive()) {
    std::lock_guard lock(side->mutex);
    if (auto* call = std::get_if<PendingToolCall>(&*message)) {
      side->seen.push_back("call " + call->tool_use_id.value_or("-"));
      const std::string path = call->arguments.value("path", "");
      if (path == "a.md") {
        (void)call->reply.try_send(ToolCallOutput{{engine::ToolResultText{"read " + *call->tool_use_id}}, false});
      } else if (path == "after.md") {
        after = std::move(call->reply);
      } else {
        waiting.push_back(std::move(call->reply));
      }
    } else {
      side->seen.push_back("cancel " + std::get<ToolCallCancel>(*message).tool_use_id);
      cancel_seen = true;
    }
    answer_after();
  }
}

TEST(BridgeToolServerPeer, TheMcpSdkClientListsCallsAndAborts) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("the npm peers are not installed");
  base::Runtime rt(2);
  auto tools = build_bridge_tool_list({{"read", "Reads a file.", Json{{"type", "object"}}}});
  ASSERT_TRUE(tools);
  auto [sender, receiver] = base::channel<ToolServerMessage>(kCallChannelSlots);
  auto side = std::make_shared<TurnSide>();
  base::spawn(rt.executor(), answer_calls(std::move(receiver), side), "turn side");
  const std::string token = base::random_hex_token();
  auto started = rt.block_on(start_bridge_server(*tools, std::move(sender), token));
  ASSERT_TRUE(started) << started.error();
  BridgeServer server = std::move(*started);

  std::string failure;
  const auto out = corvanel::testing::run_node_peer(
      "mcp_bridge_peer.mjs", Json{{"url", "http://127.0.0.1:" + std::to_string(server.port) + "/mcp"}, {"token", token}},
      &failure);
  ASSERT_TRUE(out) << failure;
  ASSERT_FALSE(out->contains("error")) << out->dump();
  ASSERT_EQ((*out)["tools"].size(), 1u);
  EXPECT_EQ((*out)["tools"][0]["name"], "read");
  EXPECT_EQ((*out)["tools"][0]["annotations"]["readOnlyHint"], true);
  EXPECT_EQ((*out)["call"]["content"][0]["text"], "read tu_1") << out->dump();
  EXPECT_EQ((*out)["call"]["isError"], false);
  EXPECT_NE((*out)["aborted"], "not aborted");
  // The aborted call is not answered: the client, which has forgotten its id, reports nothing.
  EXPECT_EQ((*out)["after"]["content"][0]["text"], "read tu_after") << out->dump();
  EXPECT_EQ((*out)["errors"], Json::array()) << out->dump();
  rt.block_on(shutdown_bridge_server(std::move(server)));
  std::lock_guard lock(side->mutex);
  // The third call and the Cancel travel on separate requests, in either order.
  std::vector<std::string> seen = side->seen;
  std::sort(seen.begin() + std::min<std::size_t>(2, seen.size()), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"call tu_1", "call tu_slow", "call tu_after", "cancel tu_slow"}));
}

TEST(BridgeToolServerPeer, TheStatelessRevisionListsCallsAndAbortsByClosingTheStream) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("the npm peers are not installed");
  base::Runtime rt(2);
  auto tools = build_bridge_tool_list({{"read", "Reads a file.", Json{{"type", "object"}}}});
  ASSERT_TRUE(tools);
  auto [sender, receiver] = base::channel<ToolServerMessage>(kCallChannelSlots);
  auto side = std::make_shared<TurnSide>();
  base::spawn(rt.executor(), answer_calls(std::move(receiver), side), "turn side");
  const std::string token = base::random_hex_token();
  auto started = rt.block_on(start_bridge_server(*tools, std::move(sender), token));
  ASSERT_TRUE(started) << started.error();
  BridgeServer server = std::move(*started);

  const Json input{
      {"url", "http://127.0.0.1:" + std::to_string(server.port) + "/mcp"},
      {"token", token},
      {"call", {{"name", "read"}, {"arguments", {{"path", "a.md"}}}, {"_meta", {{"claudecode/toolUseId", "tu_1"}}}}},
      {"abort",
       {{"name", "read"}, {"arguments", {{"path", "slow.md"}}}, {"_meta", {{"claudecode/toolUseId", "tu_slow"}}}}}};
  std::string failure;
  const auto out = corvanel::testing::run_node_peer("mcp_stateless_peer.mjs", input, &failure);
  ASSERT_TRUE(out) << failure;
  ASSERT_FALSE(out->contains("error")) << out->dump();
  EXPECT_EQ((*out)["version"], "2026-07-28");
  ASSERT_EQ((*out)["tools"].size(), 1u);
  EXPECT_EQ((*out)["tools"][0]["name"], "read");
  EXPECT_EQ((*out)["tools"][0]["annotations"]["readOnlyHint"], true);
  EXPECT_EQ((*out)["call"]["content"][0]["text"], "read tu_1") << out->dump();
  EXPECT_EQ((*out)["call"]["isError"], false);
  EXPECT_NE((*out)["aborted"], "not aborted");
  ASSERT_FALSE((*out)["requests"].empty());
  EXPECT_EQ((*out)["requests"][0]["mcpMethod"], "server/discover");
  for (const Json& request : (*out)["requests"]) {
    EXPECT_TRUE(request["session"].is_null()) << request.dump();
    EXPECT_EQ(request["version"], "2026-07-28") << request.dump();
    EXPECT_NE(request["body"], "notifications/cancelled") << "the abort is the stream's close";
  }

  // The Cancel follows once the server has seen the stream close; the peer has ended by then
  // but the server may still be noticing.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(side->mutex);
      if (side->seen.size() >= 3 || std::chrono::steady_clock::now() > limit) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rt.block_on(shutdown_bridge_server(std::move(server)));
  std::lock_guard lock(side->mutex);
  EXPECT_EQ(side->seen, (std::vector<std::string>{"call tu_1", "call tu_slow", "cancel tu_slow"}));
}

}  // namespace
}  // namespace corvanel::bridge
