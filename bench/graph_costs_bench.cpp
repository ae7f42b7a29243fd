// GET /api/graph/costs' own work: every session's extraction runs and every imported file's
// runs priced and the newest listed, over 500 sessions of 160 messages (about 150 KB each, 77 MB) with
// three runs apiece and 50 imported files. Goal: under 300 ms.
#include "app/graph/reports.h"
#include "app/services.h"
#include "store/graph/removal.h"
#include "store/session/store.h"

#include "sample_chat.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

namespace {

using namespace corvanel;

// Two extractor calls and one auditor call make up each run, all with the same token counts, so
// runs differ only in their times and in the auditor's model.
store::session::RunUsage bench_run(int i) {
  store::session::RunUsage run;
  // The day stays between 10 and 27, always two digits, and the number after # keeps the starts of
  // different i apart: i = 20 gives 2026-01-12T00:00:00.000Z#100020.
  run.started_at = "2026-01-" + std::to_string(10 + i % 18) + "T00:00:00.000Z#" + std::to_string(100000 + i);
  run.at = run.started_at;
  run.duration_ms = 1200;
  run.stats = Json{{"nodesAppended", 3}, {"linksAppended", 1}, {"chainsAppended", 2}};
  store::session::Stages stages;
  store::session::CallUsage step;
  step.input_tokens = 4000;
  step.output_tokens = 800;
  stages.extractor = store::session::StageUsage{"anthropic-api:claude-haiku", {step, step}, {}};
  stages.auditor = store::session::StageUsage{i % 2 ? "claude-cli:sonnet" : "anthropic-api:claude-haiku", {step}, {}};
  run.stages = std::move(stages);
  return run;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("corvanel-costs-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  app::ServicesConfig config;
  config.data_dir = dir;
  app::Services services(config);
  std::mt19937 rng(7);
  store::session::SessionRecord chat = bench::sample_teaching_chat(160, rng);
  // One chat is generated and saved again under each id, so the messages are the same in every
  // session. The clear matters: without it the runs would pile up, three more with each session.
  for (int i = 0; i < 500; ++i) {
    chat.id = "chat_" + std::to_string(i);
    chat.extractions.clear();
    // Numbers 0 to 1,499 with no repeat: session 2 gets runs 6, 7 and 8.
    for (int k = 0; k < 3; ++k) chat.extractions.push_back(bench_run(3 * i + k));
    (void)services.chats->save_session(chat);
  }
  for (int i = 0; i < 50; ++i) {
    store::graph::SourceEntry entry;
    entry.id = "src_" + std::to_string(1000000000000000 + i);
    entry.file_path = "notes/" + std::to_string(i) + ".md";
    entry.extractions.push_back(base::to_json_value(bench_run(i)));
    (void)store::graph::record_import_source(*services.graph, entry);
  }
  std::uintmax_t bytes = 0;
  for (const auto& file : std::filesystem::directory_iterator(services.chats->dir())) bytes += file.file_size();
  std::printf("sessions on disk: %.1f MB\n", static_cast<double>(bytes) / 1e6);
  // Set inside the timed call, so the printed figure is the last call's; 0 there means that the
  // costs could not be had or that nothing was listed.
  std::size_t rows = 0;
  const double s = bench::seconds_per_call([&] {
    auto costs = app::extraction_costs(services);
    rows = costs ? (*costs)["recent"].size() : 0;
    benchmark::DoNotOptimize(costs);
  });
  // 500 sessions of three runs and 50 files of one run make the 1,550.
  std::printf("GET /api/graph/costs over 500 sessions (1,550 runs)  %8.2f ms  (%zu rows; goal under 300 ms)\n",
              s * 1e3, rows);
  std::filesystem::remove_all(dir);
  return 0;
}
