// The bridge against the real Claude Code program (the npm platform package pinned in
// tests/peers), pointed at the scripted provider on 127.0.0.1. It runs only inside a network
// namespace that has nothing but loopback (the test "bridge_claude_code_peer" starts it so),
// so that nothing the program sends can leave the machine.
#include "bridge/bridge_engine.h"
#include "bridge/config.h"
#include "bridge/reuse_pool.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "support/log_capture.h"
#include "support/node_peer.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "support/turn_programs.h"
#include "step_events.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace corvanel::bridge {
namespace {

using corvanel::testing::ScriptedProviderServer;
using corvanel::testing::ScriptedTurn;

std::filesystem::path claude_program() {
  return std::filesystem::path(CORVANEL_PEERS_DIR) / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
}

using PeerEvents = step_test::StepEvents;

class ClaudeCodePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("CORVANEL_LOOPBACK_NAMESPACE") == nullptr) {
      GTEST_SKIP() << "runs only in a loopback-only network namespace (ctest -R bridge_claude_code_peer)";
    }
    // Outside the namespace this is the whole program's run, which skips; the namespace's own
    // run (which fails in CI where no namespace can be made) needs the pinned program.
    if (!std::filesystem::exists(claude_program())) {
      CORVANEL_SKIP_UNLESS_CI("the pinned program is not installed in tests/peers (scripts/deps)");
    }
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
    return rt.block_on(step_test::collect(engine->run(std::move(request))));
  }

  std::string provider_requests() const {
    std::string all;
    for (const auto& request : provider.requests()) all += request.method + " " + request.target + "\n" + request.body.substr(0, 2000) + "\n\n";
    return all;
  }

  base::Runtime rt{2};
  corvanel::testing::TempDir dir;
  ScriptedProviderServer provider;
  BridgeConfig config;
};

// The programs this test started.
std::vector<pid_t> program_pids() { return corvanel::testing::turn_programs_of(::getpid()); }

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited <= limit; waited += std::chrono::milliseconds(20)) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

engine::EngineRequest peer_request(std::string text) {
  engine::EngineRequest request;
  request.messages.push_back(engine::EngineMessage{{engine::TextPart{std::move(text)}}, engine::MessageRole::user});
  request.system = "You are a tutor.";
  return request;
}

TEST_F(ClaudeCodePeer, ATextTurnStreamsTheProvidersReply) {
  for (int i = 0; i < 4; ++i) {
    provider.push(corvanel::testing::sse_response(corvanel::testing::anthropic_stream(ScriptedTurn{.text = {"Hel", "lo"}, .input_tokens = 9, .output_tokens = 2})));
  }
  const PeerEvents events = run(peer_request("Hi"));
  ASSERT_NE(events.done(), nullptr) << events.why() << "\n" << provider_requests();
  EXPECT_EQ(events.text, "Hello");
  EXPECT_EQ(events.done()->stop_reason, engine::StopReason::stop);
}

TEST_F(ClaudeCodePeer, TwoToolCallsInOneMessageEndTheStepAndTheNextStepReplaysThem) {
  ScriptedTurn calls{.text = {"Reading both."},
                     .tool_calls = {{"toolu_01", "mcp__corvanel__read", {R"({"path":)", R"("a.md"})"}},
                                    {"toolu_02", "mcp__corvanel__read", {R"({"path":"b.md"})"}}},
                     .input_tokens = 20,
                     .output_tokens = 5,
                     .stop = "tool_use"};
  provider.push(corvanel::testing::sse_response(corvanel::testing::anthropic_stream(calls)));
  engine::EngineRequest first = peer_request("Compare a.md and b.md");
  first.tools.push_back({"read", "Reads a file of the learner's.",
                         Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}});
  engine::EngineRequest second = first;
  const PeerEvents step = run(std::move(first));
  ASSERT_NE(step.done(), nullptr) << step.why() << "\n" << provider_requests();
  EXPECT_EQ(step.done()->stop_reason, engine::StopReason::tool_use);
  std::vector<std::string> ids;
  for (const engine::EnginePart& part : step.done()->reply.parts) {
    if (const auto* call = std::get_if<engine::ToolCallPart>(&part)) {
      ids.push_back(call->id);
      EXPECT_EQ(call->name, "read");
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"toolu_01", "toolu_02"}));
  // The provider was offered the turn's tool under the program's name for it.
  ASSERT_FALSE(provider.requests().empty());
  EXPECT_NE(provider.requests().front().body.find("mcp__corvanel__read"), std::string::npos);

  // The next step: a fresh program hears the whole conversation, results included.
  provider.push(corvanel::testing::sse_response(corvanel::testing::anthropic_stream(ScriptedTurn{.text = {"Both say hi."}})));
  second.messages.push_back(engine::EngineMessage{step.done()->reply.parts, engine::MessageRole::assistant});
  second.messages.push_back(engine::EngineMessage{
      {engine::ToolResultPart{"toolu_01", "read", {engine::ToolResultText{"hi from a"}}, false},
       engine::ToolResultPart{"toolu_02", "read", {engine::ToolResultText{"hi from b"}}, false}},
      engine::MessageRole::user});
  const std::size_t before = provider.requests().size();
  const PeerEvents answer = run(std::move(second));
  ASSERT_NE(answer.done(), nullptr) << answer.why() << "\n" << provider_requests();
  EXPECT_EQ(answer.text, "Both say hi.");
  ASSERT_GT(provider.requests().size(), before);
  const std::string replayed = provider.requests().back().body;
  EXPECT_NE(replayed.find("hi from b"), std::string::npos);
  EXPECT_NE(replayed.find("[tool call: read (id toolu_01)]"), std::string::npos);
}

TEST_F(ClaudeCodePeer, AnAbortMidStepEndsTheStepAndTheProgram) {
  const std::string whole = corvanel::testing::anthropic_stream(ScriptedTurn{.text = {"Still ", "thinking"}});
  corvanel::testing::ScriptedResponse hanging = corvanel::testing::sse_response(
      corvanel::testing::cut_at(whole.substr(0, whole.find("event: content_block_stop")), {}), corvanel::testing::StreamEnd::hang);
  provider.push(std::move(hanging));
  engine::EngineRequest request = peer_request("Hi");
  base::CancelSignal cancel;
  request.cancel = cancel;
  auto engine = make_bridge_engine(rt.executor(), config, "claude-sonnet-4-5");
  auto events = engine->run(std::move(request));
  for (int i = 0; i < 500 && provider.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(provider.requests().empty());
  cancel.cancel();
  const PeerEvents got = rt.block_on(step_test::collect(std::move(events)));
  ASSERT_NE(got.failed(), nullptr);
  EXPECT_EQ(got.failed()->error.message, "request was aborted");
  EXPECT_EQ(got.failed()->error.kind, engine::EngineErrorKind::cancelled);
}

TEST_F(ClaudeCodePeer, AProgramKilledMidStepFailsTheStep) {
  // The reply breaks off after its first text and the stream stays open.
  const std::string whole = corvanel::testing::anthropic_stream(ScriptedTurn{.text = {"Half"}});
  corvanel::testing::ScriptedResponse hanging = corvanel::testing::sse_response(
      corvanel::testing::cut_at(whole.substr(0, whole.find("event: content_block_stop")), {}), corvanel::testing::StreamEnd::hang);
  provider.push(std::move(hanging));
  auto engine = make_bridge_engine(rt.executor(), config, "claude-sonnet-4-5");
  auto events = engine->run(peer_request("Hi"));
  for (int i = 0; i < 500 && provider.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(provider.requests().empty());
  // The program is the child of this test whose working folder is a turn folder.
  bool killed = false;
  for (const pid_t pid : program_pids()) killed = ::kill(pid, SIGKILL) == 0 || killed;
  ASSERT_TRUE(killed);
  const PeerEvents got = rt.block_on(step_test::collect(std::move(events)));
  std::string kinds;
  for (const auto& event : got.all) kinds += std::to_string(event.value.index()) + " ";
  ASSERT_NE(got.failed(), nullptr) << kinds << " events, text " << got.text;
  EXPECT_EQ(got.failed()->error.message, "CLI exited unexpectedly (exit signal)");
}

// --- Held programs: a step that stops for tools leaves its program waiting on its calls ---

engine::EngineRequest two_reads_request() {
  engine::EngineRequest request = peer_request("Compare a.md and b.md");
  request.tools.push_back({"read", "Reads a file of the learner's.",
                           Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}});
  request.chat_id = "chat-peer";
  return request;
}

ScriptedTurn two_reads() {
  return ScriptedTurn{.text = {"Reading both."},
                      .tool_calls = {{"toolu_01", "mcp__corvanel__read", {R"({"path":)", R"("a.md"})"}},
                                     {"toolu_02", "mcp__corvanel__read", {R"({"path":"b.md"})"}}},
                      .input_tokens = 20,
                      .output_tokens = 5,
                      .stop = "tool_use"};
}

class HeldClaudeCodePeer : public ClaudeCodePeer {
 protected:
  void SetUp() override {
    ClaudeCodePeer::SetUp();
    config.reuse_pool = std::make_shared<ReusePool>();
  }
  void TearDown() override {
    if (config.reuse_pool) rt.block_on(reuse_pool_drain(config.reuse_pool));
  }
};

TEST_F(HeldClaudeCodePeer, TwoToolCallsInOneMessageAreAnsweredOnTheHeldProgram) {
  testing::LogCapture logs;
  provider.push(corvanel::testing::sse_response(corvanel::testing::anthropic_stream(two_reads())));
  engine::EngineRequest first = two_reads_request();
  engine::EngineRequest second = first;
  const PeerEvents step = run(std::move(first));
  ASSERT_NE(step.done(), nullptr) << step.why() << "\n" << provider_requests();
  ASSERT_EQ(step.done()->stop_reason, engine::StopReason::tool_use);
  // The program waits on its two calls, held between the steps.
  const std::vector<pid_t> held = program_pids();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(config.reuse_pool->size(), 1u);

  provider.push(corvanel::testing::sse_response(corvanel::testing::anthropic_stream(ScriptedTurn{.text = {"Both say hi."}})));
  second.messages.push_back(engine::EngineMessage{step.done()->reply.parts, engine::MessageRole::assistant});
  second.messages.push_back(engine::EngineMessage{
      {engine::ToolResultPart{"toolu_02", "read", {engine::ToolResultText{"hi from b"}}, false},
       engine::ToolResultPart{"toolu_01", "read", {engine::ToolResultText{"hi from a"}}, false}},
      engine::MessageRole::user});
  const std::size_t before = provider.requests().size();
  const PeerEvents answer = run(std::move(second));
  ASSERT_NE(answer.done(), nullptr) << answer.why() << "\n" << provider_requests();
  EXPECT_EQ(answer.text, "Both say hi.");
  // The same program asked the provider on, with the results as its own tool results: no
  // replay of the conversation.
  ASSERT_GT(provider.requests().size(), before);
  const std::string continued = provider.requests().back().body;
  EXPECT_NE(continued.find(R"("tool_use_id":"toolu_01")"), std::string::npos) << continued;
  EXPECT_NE(continued.find(R"("tool_use_id":"toolu_02")"), std::string::npos) << continued;
  EXPECT_NE(continued.find("hi from a"), std::string::npos);
  EXPECT_NE(continued.find("hi from b"), std::string::npos);
  EXPECT_EQ(continued.find("[tool call: read"), std::string::npos) << continued;
  EXPECT_NE(logs.text().find("bridge.launch reused=true"), std::string::npos) << logs.text();
  EXPECT_TRUE(process_gone(held.front(), std::chrono::seconds(5)));  // the step ended it
  EXPECT_TRUE(program_pids().empty());
}

TEST_F(HeldClaudeCodePeer, AnAbortWhileHeldEndsTheProgram) {
  provider.push(corvanel::testing::sse_response(corvanel::testing::anthropic_stream(two_reads())));
  engine::EngineRequest first = two_reads_request();
  base::CancelSignal turn;
  first.cancel = turn;
  const PeerEvents step = run(std::move(first));
  ASSERT_NE(step.done(), nullptr) << step.why() << "\n" << provider_requests();
  const std::vector<pid_t> held = program_pids();
  ASSERT_EQ(held.size(), 1u);
  turn.cancel();
  EXPECT_TRUE(process_gone(held.front(), std::chrono::seconds(10)));
  EXPECT_EQ(config.reuse_pool->size(), 0u);
}

TEST_F(HeldClaudeCodePeer, TheDrainEndsEveryHeldProgramBeforeItReturns) {
  provider.push(corvanel::testing::sse_response(corvanel::testing::anthropic_stream(two_reads())));
  const PeerEvents step = run(two_reads_request());
  ASSERT_NE(step.done(), nullptr) << step.why() << "\n" << provider_requests();
  const std::vector<pid_t> held = program_pids();
  ASSERT_EQ(held.size(), 1u);
  rt.block_on(reuse_pool_drain(config.reuse_pool));
  EXPECT_NE(::kill(held.front(), 0), 0);  // ended and reaped
  EXPECT_EQ(config.reuse_pool->size(), 0u);
}

// The runner that starts these tests in their namespace keeps the rule for what a machine
// lacks: without ip(8) (here: a PATH with nothing on it) it skips them (77) on a machine of one's
// own and fails them in CI.
TEST(LoopbackNamespaceRunner, SkipsWhereNoNamespaceCanBeMadeButFailsInCi) {
  const std::string script = (std::filesystem::path(CORVANEL_PEERS_DIR) / ".." / "support" / "in_loopback_namespace.sh").string();
  const std::pair<std::string, int> cases[] = {{"", 77}, {"CI=", 77}, {"CI=false", 77}, {"CI=0", 77}, {"CI=true", 1}, {"CI=1", 1}};
  for (const auto& [ci, code] : cases) {
    const std::string command = "env -i PATH=/nonexistent " + ci + " /bin/sh '" + script + "' /bin/true > /dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), code) << command;
  }
}

}  // namespace
}  // namespace corvanel::bridge
