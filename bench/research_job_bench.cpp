// A research job of 12 model calls (11 asking for a web search, then the brief) with an engine
// and a search backend that answer at once: what remains is the job's own work per step
// (request copy and tool definitions, argument repair and validation, the tool call's race,
// results, the activity and usage reports) plus the job's set-up and end (settings reads, the
// job folder made and removed, the result). Then the bare loop on the same steps.
// Goal: under 5 ms per step outside model and tool calls.
#include "agents/subagents/agent_loop.h"
#include "agents/subagents/research.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "store/settings/settings_view.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/web/search.h"

#include "timing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace corvanel;
namespace asio = boost::asio;

constexpr unsigned kSteps = 12;

// Asks for a web search on every call but the last of each job, which answers the brief.
class InstantEngine final : public engine::Engine {
 public:
  engine::EngineDescriptor describe() const override { return {"bench", "bench-model", "Bench"}; }
  engine::EngineCapabilities capabilities() const override { return {}; }
  std::optional<engine::ModelPricing> pricing() const override { return std::nullopt; }
  engine::EngineEvents run(engine::EngineRequest) const override {
    const unsigned step = runs_++ % kSteps;
    auto [tx, rx] = base::channel<engine::EngineEvent>(engine::kEngineChannelSlots);
    (void)tx.try_send(engine::EngineEvent{engine::Started{}});
    engine::EngineReply reply;
    reply.usage = {3000, 150, 0, 0};
    engine::StopReason stop = engine::StopReason::stop;
    if (step + 1 < kSteps) {
      reply.parts.emplace_back(engine::TextPart{"Searching another facet."});
      reply.parts.emplace_back(engine::ToolCallPart{"call_" + std::to_string(step), "web_search",
                                                    Json{{"query", "osmosis facet " + std::to_string(step)}}});
      stop = engine::StopReason::tool_use;
    } else {
      reply.parts.emplace_back(engine::TextPart{
          "1. Summary.\n2. Finding [review](https://example.org/review).\n3. Sources: kept one.\n4. Gaps: none."});
    }
    (void)tx.try_send(engine::EngineEvent{engine::Done{std::move(reply), stop}});
    return std::move(rx);
  }

 private:
  mutable std::atomic<unsigned> runs_{0};
};

class InstantSearch final : public tools::web::WebSearchBackend {
 public:
  std::string name() const override { return "instant"; }
  std::optional<std::string> note() const override { return std::nullopt; }
  asio::awaitable<std::expected<std::vector<tools::web::SearchHit>, std::string>> search(std::string query,
                                                                                        std::size_t count) const override {
    std::vector<tools::web::SearchHit> hits;
    for (std::size_t i = 0; i < count; ++i) {
      hits.push_back({query + " result", "https://example.org/" + std::to_string(i), "A snippet about " + query + "."});
    }
    co_return hits;
  }
};

asio::awaitable<void> report_nothing(std::string, store::session::CallUsage) { co_return; }

}  // namespace

int main() {
  base::Runtime runtime(1, 2);
  const std::filesystem::path settings_path = std::filesystem::temp_directory_path() / "corvanel-bench-absent-settings.json";
  auto services = std::make_shared<agents::jobs::AgentServices>();
  services->settings = [provider = store::settings::SettingsProvider(settings_path)] {
    return provider.current_settings();
  };
  services->web_search = std::make_shared<InstantSearch>();
  services->pdf = tools::pdf::stub_pdf_engine("no PDF library in the benchmark");
  auto engine = std::make_shared<InstantEngine>();

  agents::subagents::JobReporting reporting;
  reporting.activity = [](std::string) -> asio::awaitable<void> { co_return; };
  reporting.usage = report_nothing;
  const Json input{{"question", "What drives osmosis across a membrane?"}, {"context", "Unit 3: cells"}};
  const double job_s = bench::seconds_per_call([&] {
    agents::subagents::SubagentJob job{services, "chat_bench", {}, reporting};
    agents::subagents::ResearchEnvironment environment;
    auto outcome =
        runtime.block_on(agents::subagents::run_research(std::move(job), engine, input, std::move(environment)));
    if (outcome.failed) std::abort();
    benchmark::DoNotOptimize(outcome);
  });
  std::printf("research job of %u steps          %8.3f ms\n", kSteps, job_s * 1e3);
  std::printf("research job per step             %8.3f ms  (goal under 5 ms)\n", job_s / kSteps * 1e3);

  // The loop alone, over the same tool.
  tools::ToolRegistry registry;
  tools::register_tool(registry, tools::web::new_web_search_tool(services->web_search));
  const double loop_s = bench::seconds_per_call([&] {
    agents::subagents::AgentLoopRequest request{.first_message = "Question: What drives osmosis?",
                                                .engine = engine,
                                                .system_prompt = "# Research agent",
                                                .registry = &registry,
                                                .cancel = {},
                                                .callbacks = {report_nothing, {}},
                                                .step_limit = kSteps};
    benchmark::DoNotOptimize(runtime.block_on(agents::subagents::run_agent_loop(std::move(request))));
  });
  std::printf("run_agent_loop per step           %8.3f ms\n", loop_s / kSteps * 1e3);
}
