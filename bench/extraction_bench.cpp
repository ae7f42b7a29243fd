// The extraction batches' own work per part, outside the model calls: a chat batch over a
// 500-message chat (load, coverage, stretches, passages, coverage rows, the usage append) and a
// notes import of a 1 MB Markdown file (stretches, sources.json, the usage record, the
// checkpoint row), with a part runner that answers at once. The files are restored before each
// run, untimed. Goal: under 20 ms per part.
#include "agents/extraction/chat_batch.h"
#include "agents/extraction/notes_import.h"
#include "agents/extraction/part_run.h"
#include "base/async/runtime.h"

#include "sample_chat.h"
#include "support/files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using namespace corvanel;
using namespace corvanel::store::session;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using corvanel::bench::sample_words;

// The long teaching chat, titled.
SessionRecord make_chat(std::size_t messages, std::mt19937& rng) {
  SessionRecord r = corvanel::bench::sample_teaching_chat(messages, rng);
  r.title = "Photosynthesis";
  return r;
}

std::string markdown(std::mt19937& rng, std::size_t bytes) {
  std::string out;
  for (int section = 1; out.size() < bytes; ++section) {
    out += "## Section " + std::to_string(section) + "\n\n";
    for (int p = 0; p < 6; ++p) {
      std::string paragraph = sample_words(rng, 400);
      std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
      out += "- " + paragraph + "\n";
    }
    out += "\n";
  }
  out.resize(bytes);
  return out;
}

struct Figures {
  double best_ms = 1e9;
  double median_ms = 0;
};

template <class Setup, class Run>
Figures time_runs(int runs, Setup&& setup, Run&& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    setup();
    const auto t0 = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main() {
  char pattern[] = "/tmp/corvanel_extraction_benchXXXXXX";
  const fs::path dir = mkdtemp(pattern);
  base::Runtime rt(2);

  std::atomic<std::uint64_t> parts{0};
  agents::extraction::PartRunner at_once =
      [&parts](agents::extraction::ExtractionPart) -> boost::asio::awaitable<std::expected<store::graph::Merged, std::string>> {
    ++parts;
    co_return store::graph::Merged{1, 0, 0, 0, 0};
  };
  auto settings = store::settings::default_settings();
  settings.cheap_slot = Json{{"model", {{"provider", "anthropic"}, {"id", "claude-haiku"}}}};

  class NoEngines final : public engine::EngineSource {
   public:
    bool provider_is_configured(std::string_view) const override { return true; }
    std::expected<engine::EnginePtr, std::string> open_background_engine(const engine::ModelRef&) const override {
      return engine::EnginePtr{};
    }
    std::expected<engine::EnginePtr, std::string> open_engine(const engine::ModelRef& m) const override {
      return open_background_engine(m);
    }
    std::vector<engine::ModelInfo> list_models() const override { return {}; }
  };
  auto registry = agents::extraction::extraction_registry(
      std::make_shared<store::graph::GraphStore>(dir), std::make_shared<ChatStore>(dir),
      std::make_shared<NoEngines>(), [settings] { return settings; }, nullptr, at_once);

  std::mt19937 rng(7);
  const SessionRecord chat = make_chat(500, rng);
  if (!registry->chats->save_session(chat)) return 1;
  const fs::path chat_file = dir / "chats" / "chat_bench.json";
  const std::string chat_bytes = testing::read_file(chat_file);

  parts = 0;
  rt.block_on(agents::extraction::run_extraction_batch(registry, "chat_bench"));
  const std::uint64_t chat_parts = parts;
  const Figures chat_run = time_runs(
      15, [&] { std::ofstream(chat_file, std::ios::binary | std::ios::trunc) << chat_bytes; },
      [&] { rt.block_on(agents::extraction::run_extraction_batch(registry, "chat_bench")); });
  std::printf("chat batch: %zu messages (%zu bytes stored), %llu parts\n", chat.messages.size(), chat_bytes.size(),
              static_cast<unsigned long long>(chat_parts));
  std::printf("  whole batch   best %8.3f ms  median %8.3f ms\n", chat_run.best_ms, chat_run.median_ms);
  std::printf("  per part      best %8.3f ms  median %8.3f ms  (goal under 20 ms)\n", chat_run.best_ms / chat_parts,
              chat_run.median_ms / chat_parts);

  const std::string notes = markdown(rng, 1 << 20);
  base::Semaphore gate(3);
  const fs::path graph_dir = dir / "graph";
  parts = 0;
  rt.block_on(agents::extraction::run_notes_import(registry, gate, "notes/photosynthesis.md", notes));
  const std::uint64_t notes_parts = parts;
  const Figures notes_run = time_runs(
      15, [&] { fs::remove_all(graph_dir); },
      [&] { rt.block_on(agents::extraction::run_notes_import(registry, gate, "notes/photosynthesis.md", notes)); });
  std::printf("notes import: %zu bytes, %llu parts\n", notes.size(), static_cast<unsigned long long>(notes_parts));
  std::printf("  whole import  best %8.3f ms  median %8.3f ms\n", notes_run.best_ms, notes_run.median_ms);
  std::printf("  per part      best %8.3f ms  median %8.3f ms  (goal under 20 ms)\n", notes_run.best_ms / notes_parts,
              notes_run.median_ms / notes_parts);

  fs::remove_all(dir);
}
