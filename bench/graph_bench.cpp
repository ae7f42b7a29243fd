// The knowledge map at 20,000 propositions and 40,000 chains: folding both logs, building the
// graph model with depths, and appending a batch of 50 propositions. Prints the figures against
// their goals (fold and model under 100 ms together, the append under 5 ms, the model under
// 40 MB of heap).
#include "base/ids.h"
#include "store/graph/files.h"
#include "store/graph/model.h"
#include "store/jsonio.h"
#include "store/subject.h"

#include "heap_use.h"
#include "map_fixture.h"

#include <benchmark/benchmark.h>


#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

namespace {

using namespace corvanel;
using namespace corvanel::store::graph;
namespace fs = std::filesystem;
using bench::record_id;

constexpr std::size_t kPropositions = 20'000;
constexpr std::size_t kChains = 40'000;
constexpr std::size_t kRepeatedNodeLines = 2'000;  // second lines of known nodes, to fold

std::string node_id(std::size_t i) { return record_id("prop", i); }

NodeLine proposition(std::mt19937& random, std::size_t i) {
  NodeLine line;
  line.id = node_id(i);
  line.name = bench::random_words(random, 4);
  line.statement = bench::random_words(random, 20);
  for (std::size_t a = random() % 3; a > 0; --a) line.aliases.push_back(bench::random_words(random, 6));
  line.created_at = "2026-01-01T00:00:00.000Z";
  line.provenance = {{record_id("chat", random() % 300), record_id("msg", random() % 5000)}};
  line.discipline = std::string(store::kDisciplines[random() % store::kDisciplines.size()].key);
  return line;
}

// A graph folder on disk, built once.
const GraphStore& sample_store() {
  static const fs::path data_dir = [] {
    fs::path dir = fs::temp_directory_path() / ("corvanel-graph-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    GraphStore store(dir);
    std::mt19937 random(7);
    std::vector<NodeLine> nodes;
    for (std::size_t i = 0; i < kPropositions; ++i) nodes.push_back(proposition(random, i));
    for (std::size_t i = 0; i < kRepeatedNodeLines; ++i) {
      NodeLine again = proposition(random, random() % kPropositions);
      nodes.push_back(std::move(again));
    }
    std::vector<ChainLine> chains;
    for (std::size_t i = 0; i < kChains; ++i) {
      ChainLine chain;
      chain.id = record_id("arg", i);
      const std::size_t conclusion = 1 + random() % (kPropositions - 1);
      for (std::size_t p = 1 + random() % 3; p > 0; --p) chain.premises.push_back(node_id(random() % conclusion));
      chain.conclusion = node_id(conclusion);
      chain.provenance = {{record_id("chat", random() % 300), record_id("msg", random() % 5000)}};
      chain.created_at = "2026-01-01T00:00:00.000Z";
      const unsigned kind = random() % 10;
      chain.relation = kind < 7 ? ChainRelation::entails : static_cast<ChainRelation>(kind - 6);
      if (random() % 4 == 0) chain.topic = bench::random_words(random, 2);
      chains.push_back(std::move(chain));
    }
    if (!write_node_lines(store, nodes) || !write_chain_lines(store, chains)) std::abort();
    return dir;
  }();
  static const GraphStore store(data_dir);
  return store;
}

// Freeing what an iteration built is not timed.
template <class T>
void drop_untimed(benchmark::State& state, T& value) {
  state.PauseTiming();
  { T gone = std::move(value); }
  state.ResumeTiming();
}

void BM_FoldNodes(benchmark::State& state) {
  for (auto _ : state) {
    auto nodes = read_node_lines(sample_store());
    drop_untimed(state, nodes);
  }
}
BENCHMARK(BM_FoldNodes)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_FoldChains(benchmark::State& state) {
  for (auto _ : state) {
    auto chains = read_chain_lines(sample_store());
    drop_untimed(state, chains);
  }
}
BENCHMARK(BM_FoldChains)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The lines of both files read into their records and nothing more: what the reader's parse
// costs of the fold and model.
void BM_ReadLinesOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto nodes = read_node_lines_file(sample_store());
    auto chains = read_chain_lines_file(sample_store());
    if (!nodes || !chains) std::abort();
    drop_untimed(state, nodes);
    drop_untimed(state, chains);
  }
}
BENCHMARK(BM_ReadLinesOnly)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_BuildModel(benchmark::State& state) {
  const auto nodes = read_node_lines(sample_store())->records;
  const auto chains = read_chain_lines(sample_store())->records;
  for (auto _ : state) {
    state.PauseTiming();
    auto nodes_copy = nodes;
    auto chains_copy = chains;
    state.ResumeTiming();
    GraphModel model = build_graph_model(std::move(nodes_copy), std::move(chains_copy));
    drop_untimed(state, model);
  }
}
BENCHMARK(BM_BuildModel)->Unit(benchmark::kMillisecond)->Repetitions(5);

// As the views read the map: the chain lines folded straight into the model.
void BM_FoldAndModel(benchmark::State& state) {
  for (auto _ : state) {
    auto model = read_graph_model(sample_store());
    if (!model) std::abort();
    drop_untimed(state, model);
  }
}
BENCHMARK(BM_FoldAndModel)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The same with the model freed inside the timing, as a request that builds and drops it.
void BM_FoldModelAndFree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_graph_model(sample_store()));
}
BENCHMARK(BM_FoldModelAndFree)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_AppendBatchOf50(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("corvanel-graph-append-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "graph");
  fs::copy_file(sample_store().file(kNodesFile), dir / "graph" / kNodesFile);
  GraphStore store(dir);
  std::mt19937 random(11);
  std::size_t next = kPropositions;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NodeLine> batch;
    for (int i = 0; i < 50; ++i) batch.push_back(proposition(random, next++));
    state.ResumeTiming();
    if (!write_node_lines(store, batch)) std::abort();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendBatchOf50)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The best of the repetitions of each benchmark: wall time per iteration, in seconds. The
// machine may be shared, so the fastest repetition is the one least disturbed.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      const double time = run.GetAdjustedRealTime() / 1e3;
      auto [it, fresh] = seconds.emplace(name, time);
      if (!fresh) it->second = std::min(it->second, time);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double load_average() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

// Heap held by a built model, beside the node and chain lists it was given.
void print_model_heap() {
  auto nodes = read_node_lines(sample_store())->records;
  auto chains = read_chain_lines(sample_store())->records;
  bench::start_counting_heap();
  const std::int64_t start = bench::heap_in_use();
  auto nodes_copy = nodes;
  const std::int64_t node_list = bench::heap_in_use() - start;
  auto chains_copy = chains;
  const std::int64_t lists = bench::heap_in_use() - start;
  GraphModel model = build_graph_model(std::move(nodes_copy), std::move(chains_copy));
  const std::int64_t whole = bench::heap_in_use() - start;
  std::printf("model: %zu nodes, %zu chains, %zu edges, %zu entailment pairs\n", model.nodes.size(),
              model.chains.size(), model.edges.size(), model.entailment_edges.size());
  // The model takes the lists over and keeps the chains in a form of its own: it can hold less
  // than it was given.
  std::printf("heap: given node list %.1f MB + chain list %.1f MB; the model holds %.1f MB (goal under 40 MB)\n",
              node_list / 1e6, (lists - node_list) / 1e6, whole / 1e6);
  { GraphModel gone = std::move(model); }
  nodes = {};
  chains = {};
  const std::int64_t before_read = bench::heap_in_use();
  auto read = read_graph_model(sample_store());
  if (!read) std::abort();
  std::printf("heap: the model as read_graph_model reads it holds %.1f MB (goal under 40 MB)\n",
              (bench::heap_in_use() - before_read) / 1e6);
  bench::stop_counting_heap();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const GraphStore& store = sample_store();
  std::printf("sample: %zu propositions (%zu node lines, %ju bytes), %zu chains (%ju bytes)\n", kPropositions,
              kPropositions + kRepeatedNodeLines, static_cast<std::uintmax_t>(fs::file_size(store.file(kNodesFile))),
              kChains, static_cast<std::uintmax_t>(fs::file_size(store.file(kChainsFile))));
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  auto ms = [&](const char* name) { return collector.seconds[name] * 1e3; };
  std::printf("\nbest of 5 repetitions, load average at start %.1f\n", load_average());
  std::printf("apart: fold nodes %.1f ms + fold chains %.1f ms + model from the folded lists %.1f ms\n", ms("BM_FoldNodes"),
              ms("BM_FoldChains"), ms("BM_BuildModel"));
  std::printf("fold and model together (read_graph_model) %.1f ms (goal under 100 ms); with freeing the model %.1f ms\n",
              ms("BM_FoldAndModel"), ms("BM_FoldModelAndFree"));
  std::printf("  of which reading the lines into their records, alone: %.1f ms\n", ms("BM_ReadLinesOnly"));
  std::printf("append of 50 propositions %.2f ms (goal under 5 ms)\n", ms("BM_AppendBatchOf50"));
  print_model_heap();
  fs::remove_all(store.dir().parent_path());
  return 0;
}
