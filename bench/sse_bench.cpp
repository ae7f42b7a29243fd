// The event-stream reader over a 50 MB recorded provider stream cut into random chunks, beside
// the eventsource-parser npm package on the same bytes and cuts in the same run (MB/s and the
// ratio), then the cost per event from bytes on a local socket to an EngineEvent on the
// channel, through the whole OpenAI-compatible engine.
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "engine/engine.h"
#include "providers/openai/openai_compat_engine.h"
#include "providers/sse_reader.h"
#include "support/scripted_provider.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

std::string recorded_stream(std::size_t target_bytes) {
  // Text deltas of varied length with non-ASCII text, as the Anthropic wire sends them.
  testing::ScriptedTurn turn;
  std::mt19937 random(7);
  const std::vector<std::string> words = {"cell", "membrane", "caf\xC3\xA9", "\xE2\x80\x94", "mitochondria", "the",
                                          "\xE6\x97\xA5\xE6\x9C\xAC", "energy", "of", "\xF0\x9F\x98\x80"};
  std::string out;
  while (out.size() < target_bytes) {
    turn.text.clear();
    for (int i = 0; i < 500; ++i) {
      std::string piece;
      for (int w = 0, n = 1 + static_cast<int>(random() % 6); w < n; ++w) piece += words[random() % words.size()] + " ";
      turn.text.push_back(piece);
    }
    out += testing::anthropic_stream(turn);
  }
  return out;
}

std::vector<std::size_t> random_cut_lengths(std::size_t total, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> length(1, 8192);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < total;) {
    std::size_t n = std::min(length(random), total - at);
    cuts.push_back(n);
    at += n;
  }
  return cuts;
}

// Rounds of each side, the best counted. Ours run half before and half after the npm
// parser's, so that both sides sample the same stretch of a shared machine's load.
constexpr int kRounds = 10;
volatile std::size_t delivered_sink = 0;  // keeps the consumer's reads

// Every event is handed to a consumer, as the npm parser's onEvent callback is: here a loop
// over the frames that reads each one's size.
double ours_seconds(const std::string& bytes, const std::vector<std::size_t>& cuts, int rounds, std::size_t& events) {
  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    providers::SseReader reader;
    std::vector<providers::SseFrame> frames;
    std::size_t count = 0;
    std::size_t delivered = 0;
    auto start = Clock::now();
    std::size_t at = 0;
    for (std::size_t n : cuts) {
      const std::size_t ready = reader.feed_into(std::string_view(bytes).substr(at, n), frames);
      for (std::size_t i = 0; i < ready; ++i) delivered += frames[i].data.size() + (frames[i].event ? 1 : 0);
      count += ready;
      at += n;
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    delivered_sink = delivered;
    events = count;
  }
  return best;
}

std::optional<double> npm_seconds(const std::string& bytes, const std::vector<std::size_t>& cuts, std::size_t& events) {
  const auto dir = std::filesystem::temp_directory_path() / ("sse_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "stream.bin", std::ios::binary) << bytes;
  {
    std::ofstream list(dir / "cuts.txt");
    for (std::size_t n : cuts) list << n << '\n';
  }
  const std::string script = std::string(CORVANEL_SOURCE_DIR) + "/bench/sse_bench.mjs";
  const std::string command = "node '" + script + "' '" + (dir / "stream.bin").string() + "' '" + (dir / "cuts.txt").string() + "' " + std::to_string(kRounds);
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  double seconds = 0;
  unsigned long count = 0;
  if (std::sscanf(output.c_str(), "{\"seconds\":%lf,\"events\":%lu}", &seconds, &count) != 2) return std::nullopt;
  events = count;
  return seconds;
}

void per_event_cost(unsigned threads) {
  base::Runtime rt(threads);
  testing::ScriptedProviderServer provider;
  testing::ScriptedTurn turn;
  const int deltas = 100'000;
  for (int i = 0; i < deltas; ++i) turn.text.push_back("word ");
  const std::string body = testing::chat_completions_stream(turn);
  provider.push(testing::sse_response(testing::random_cuts(body, 3, 16384)));
  engine::ModelSpec spec;
  spec.id = "m";
  auto engine = providers::openai::build_openai_compat_engine(rt.executor(), {provider.base_url()}, spec);
  engine::EngineRequest request;
  auto start = Clock::now();
  auto events = (*engine)->run(std::move(request));
  auto drain = [](engine::EngineEvents events) -> boost::asio::awaitable<std::size_t> {
    std::size_t n = 0;
    while (auto e = co_await events.receive()) {
      ++n;
      if (e->is_terminal()) break;
    }
    co_return n;
  };
  std::size_t received = rt.block_on(drain(std::move(events)));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("engine path, %u runtime thread(s): %zu events in %.3f s: %.2f us per event (socket bytes to EngineEvent "
              "received from the channel)\n",
              threads, received, seconds, seconds * 1e6 / static_cast<double>(received));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "engine") {  // the engine path alone, for profiling
    per_event_cost(1);
    per_event_cost(2);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "reader") {  // our reader alone, many rounds, for profiling
    const std::string bytes = recorded_stream(50 * 1000 * 1000);
    const auto cuts = random_cut_lengths(bytes.size(), 42);
    std::size_t events = 0;
    const double best = ours_seconds(bytes, cuts, 20 * kRounds, events);
    std::printf("SseReader: %zu events, best %.4f s, %.0f MB/s\n", events, best, static_cast<double>(bytes.size()) / 1e6 / best);
    return 0;
  }
  const std::string bytes = recorded_stream(50 * 1000 * 1000);
  const auto cuts = random_cut_lengths(bytes.size(), 42);
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::size_t our_events = 0;
  double ours = ours_seconds(bytes, cuts, kRounds / 2, our_events);
  std::size_t npm_events = 0;
  const auto npm = npm_seconds(bytes, cuts, npm_events);
  ours = std::min(ours, ours_seconds(bytes, cuts, kRounds - kRounds / 2, our_events));
  std::printf("SseReader:          %.1f MB in %zu chunks, %zu events, %.4f s, %.0f MB/s (best of %d)\n", mb, cuts.size(),
              our_events, ours, mb / ours, kRounds);
  if (npm) {
    std::printf("eventsource-parser: %zu events, %.4f s, %.0f MB/s (best of %d)\n", npm_events, *npm, mb / *npm, kRounds);
    std::printf("ratio: %.1fx the npm parser%s\n", *npm / ours, npm_events == our_events ? "" : " (EVENT COUNTS DIFFER)");
  } else {
    std::printf("eventsource-parser: not run (node or tests/peers/node_modules missing)\n");
  }
  // One thread: producer and consumer share it; two: every event crosses threads.
  per_event_cost(1);
  per_event_cost(2);
}
