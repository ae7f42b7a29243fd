// The bridge against the real Claude Code program (the npm platform package pinned in
// tests/peers), pointed at the scripted provider on 127.0.0.1. It runs only inside a network
// namespace that has nothing but loopback (the test "bridge_claude_code_peer" starts it so),
// so that nothing the program sends can leave the machine.
#include "bridge/bridge_engine.h"
#include "bridge/config.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvanel::bridge {
namespace {

using testing::ScriptedProviderServer;
using testing::ScriptedTurn;

std::filesystem::path claude_program() {
  return std::filesystem::path(CORVANEL_PEERS_DIR) / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
}

struct PeerEvents {
  std::string text;
  std::vector<engine::EngineEvent> all;
  const engine::Done* done() const { return all.empty() ? nullptr : std::get_if<engine::Done>(&all.back().value); }
  const engine::Failed* failed() const {
    return all.empty() ? nullptr : std::get_if<engine::Failed>(&all.back().value);
  }
  std::string why() const { return failed() ? failed()->error.message : std::string("no terminal event"); }
};

asio::awaitable<PeerEvents> collect_peer(engine::EngineEvents events) {
  PeerEvents got;
  while (auto event = co_await events.receive()) {
    if (auto* delta = std::get_if<engine::TextDelta>(&event->value)) got.text += delta->text;
    got.all.push_back(std::move(*event));
  }
  co_return got;
}

class ClaudeCodePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("CORVANEL_LOOPBACK_NAMESPACE") == nullptr) {
      GTEST_SKIP() << "runs only in a loopback-only network namespace (ctest -R bridge_claude_code_peer)";
    }
    if (!std::filesystem::exists(claude_program())) GTEST_SKIP() << "the pinned program is not installed in tests/peers";
    config = bridge_config(dir.path() / "data", "2.1.318");
    config.cli_program = claude_program();
    config.config_dir = dir.path() / "claude-config";
    config.extra_environment = {{"ANTHROPIC_BASE_URL", provider.base_url()},
                                {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                {"HOME", dir.path().string()}};
  }

  PeerEvents run(engine::EngineRequest request) {
    auto engine = make_bridge_engine(rt.executor(), config, "claude-sonnet-4-5");
    return rt.block_on(collect_peer(engine->run(std::move(request))));
  }

  std::string provider_requests() const {
    std::string all;
    for (const auto& request : provider.requests()) all += request.method + " " + request.target + "\n" + request.body.substr(0, 2000) + "\n\n";
    return all;
  }

  base::Runtime rt{2};
  testing::TempDir dir;
  ScriptedProviderServer provider;
  BridgeConfig config;
};

engine::EngineRequest peer_request(std::string text) {
  engine::EngineRequest request;
  request.messages.push_back(engine::EngineMessage{{engine::TextPart{std::move(text)}}, engine::MessageRole::user});
  request.system = "You are a tutor.";
  return request;
}

TEST_F(ClaudeCodePeer, ATextTurnStreamsTheProvidersReply) {
  for (int i = 0; i < 4; ++i) {
    provider.push(testing::sse_response(testing::anthropic_stream(ScriptedTurn{.text = {"Hel", "lo"}, .input_tokens = 9, .output_tokens = 2})));
  }
  const PeerEvents events = run(peer_request("Hi"));
  ASSERT_NE(events.done(), nullptr) << events.why() << "\n" << provider_requests();
  EXPECT_EQ(events.text, "Hello");
  EXPECT_EQ(events.done()->stop_reason, engine::StopReason::stop);
}

}  // namespace
}  // namespace corvanel::bridge
