// A step that continues a held Claude Code program against one that starts a fresh program
// and replays the conversation: the real program pinned in tests/peers, the scripted provider
// on 127.0.0.1 answering at once, the same two-step turn (a message that calls a tool twice,
// then the answer after the results). Prints the time from the second step's run to its first
// text delta, resumed and fresh (medians, same run), and their ratio (goal under 0.2); then
// the memory our process keeps per held session (the programs themselves aside), measured as
// the heap in use with four sessions held minus after they were drained (goal under 1 MB).
// Runs itself in a network namespace with nothing but loopback, as the peer tests do.
//   BENCH_ROUNDS: rounds per kind (default 7).
#include "base/async/runtime.h"
#include "bridge/bridge_engine.h"
#include "bridge/reuse_pool.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

#include "heap_use.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

std::filesystem::path claude_program() {
  return std::filesystem::path(CORVANEL_SOURCE_DIR) / "tests/peers/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
}

struct Bench {
  base::Runtime rt{2};
  testing::TempDir dir;
  testing::ScriptedProviderServer provider;
  bridge::BridgeConfig config;

  Bench() {
    config = bridge::bridge_config(dir.path() / "data", "2.1.318");
    config.cli_program = claude_program();
    config.config_dir = dir.path() / "claude-config";
    config.reuse_pool = std::make_shared<bridge::ReusePool>();
    config.reuse_capacity = 16;
    config.extra_environment = {{"ANTHROPIC_BASE_URL", provider.base_url()},
                                {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                {"HOME", dir.path().string()}};
  }

  engine::EngineRequest first_request(const std::string& chat) const {
    engine::EngineRequest request;
    request.messages.push_back(
        engine::EngineMessage{{engine::TextPart{"Compare a.md and b.md"}}, engine::MessageRole::user});
    request.system = "You are a tutor.";
    request.tools.push_back({"read", "Reads a file of the learner's.",
                             Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}});
    if (!chat.empty()) request.chat_id = chat;
    return request;
  }

  // Runs a step to its end; the time to its first text delta, and its final message.
  std::pair<double, std::optional<engine::Done>> step(engine::EngineRequest request) {
    auto engine = bridge::make_bridge_engine(rt.executor(), config, "claude-sonnet-4-5");
    const auto start = Clock::now();
    auto events = engine->run(std::move(request));
    double first_text = -1;
    std::optional<engine::Done> done;
    auto read = [&]() -> boost::asio::awaitable<void> {
      while (auto event = co_await events.receive()) {
        if (first_text < 0 && std::holds_alternative<engine::TextDelta>(event->value)) {
          first_text = std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (auto* d = std::get_if<engine::Done>(&event->value)) done = *d;
      }
    };
    rt.block_on(read());
    return {first_text, done};
  }

  // The first step of a turn: a message that calls read twice (held when `chat` is set).
  std::optional<engine::Done> tool_step(const std::string& chat) {
    testing::ScriptedTurn calls{.text = {"Reading both."},
                                .tool_calls = {{"toolu_01", "mcp__corvanel__read", {R"({"path":"a.md"})"}},
                                               {"toolu_02", "mcp__corvanel__read", {R"({"path":"b.md"})"}}},
                                .stop = "tool_use"};
    provider.push(testing::sse_response(testing::anthropic_stream(calls)));
    return step(first_request(chat)).second;
  }

  engine::EngineRequest answer_request(const std::string& chat, const engine::Done& done) const {
    engine::EngineRequest request = first_request(chat);
    request.messages.push_back(engine::EngineMessage{done.reply.parts, engine::MessageRole::assistant});
    request.messages.push_back(engine::EngineMessage{
        {engine::ToolResultPart{"toolu_01", "read", {engine::ToolResultText{"hi from a"}}, false},
         engine::ToolResultPart{"toolu_02", "read", {engine::ToolResultText{"hi from b"}}, false}},
        engine::MessageRole::user});
    return request;
  }

  // The second step's time to its first text: on the held program, or on a fresh one.
  double second_step(bool resumed, int round) {
    const std::string chat = resumed ? "bench-" + std::to_string(round) : std::string();
    auto done = tool_step(chat);
    if (!done) return -1;
    provider.push(testing::sse_response(testing::anthropic_stream(testing::ScriptedTurn{.text = {"Both say hi."}})));
    return step(answer_request(chat, *done)).first;
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("CORVANEL_LOOPBACK_NAMESPACE") == nullptr) {
    const std::string script = std::string(CORVANEL_SOURCE_DIR) + "/tests/support/in_loopback_namespace.sh";
    std::vector<char*> args{const_cast<char*>(script.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(script.c_str(), args.data());
    std::printf("held_session_bench: could not start %s: skipped\n", script.c_str());
    return 0;
  }
  if (!std::filesystem::exists(claude_program())) {
    std::printf("held_session_bench: the pinned program is not installed in tests/peers: skipped\n");
    return 0;
  }
  const char* rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 7;
  Bench bench;
  std::vector<double> resumed;
  std::vector<double> fresh;
  bench.second_step(true, -1);  // warm-up: the program's first start reads its files cold
  for (int round = 0; round < rounds; ++round) {
    // Alternated, so that a change in the machine's load falls on both alike.
    resumed.push_back(bench.second_step(true, round));
    fresh.push_back(bench.second_step(false, round));
  }
  if (std::any_of(resumed.begin(), resumed.end(), [](double v) { return v < 0; }) ||
      std::any_of(fresh.begin(), fresh.end(), [](double v) { return v < 0; })) {
    std::printf("held_session_bench: a step did not reach its text\n");
    return 1;
  }
  const double r = median(resumed);
  const double f = median(fresh);
  std::printf("second step to its first text delta (median of %d): resumed %.1f ms, fresh %.1f ms, ratio %.3f (goal < 0.2)\n",
              rounds, r * 1e3, f * 1e3, r / f);

  // Memory per held session: four held at once, then drained.
  constexpr int kHeld = 4;
  for (int i = 0; i < kHeld; ++i) {
    if (!bench.tool_step("held-" + std::to_string(i))) {
      std::printf("held_session_bench: a tool step did not end with its calls\n");
      return 1;
    }
  }
  // Counted from here: what the drain frees is what the held sessions held.
  corvanel::bench::start_counting_heap();
  const std::int64_t held = corvanel::bench::heap_in_use();
  const std::size_t count = bench.config.reuse_pool->size();
  bench.rt.block_on(bridge::reuse_pool_drain(bench.config.reuse_pool));
  const std::int64_t drained = corvanel::bench::heap_in_use();
  corvanel::bench::stop_counting_heap();
  const double per_session = held > drained ? static_cast<double>(held - drained) / kHeld : 0.0;
  std::printf("memory per held session (our side, %zu held): %.1f KiB (goal < 1024 KiB)\n", count, per_session / 1024);
  return 0;
}
