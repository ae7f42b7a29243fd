// The deletion of one study session in "delete-nodes" mode on a knowledge map of 20,000
// propositions and 40,000 chains drawn from 300 sessions: forgetting the session in the map,
// removing its record, jobs and attachment folder, the map counted by the change itself, as
// DELETE /api/chats/{id} does it (no extraction runs, so there is no wind-down wait). Prints the
// best and the median of 15 deletions against the goal of 300 ms; the map is put back between
// deletions, untimed.
#include "api/state.h"
#include "app/sessions/deletion.h"
#include "app/sessions/records.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "store/graph/files.h"
#include "store/graph/removal.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/session/store.h"

#include "map_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <unistd.h>

namespace {

using namespace corvanel;
using namespace corvanel::store::graph;
namespace fs = std::filesystem;
using bench::record_id;

constexpr std::size_t kPropositions = 20'000;
constexpr std::size_t kChains = 40'000;
constexpr std::size_t kSessions = 300;
constexpr std::size_t kCoverageRows = 6'000;
// Odd, so that after sorting, element 15 / 2 = 7 is the true median, with seven times before it
// and seven after.
constexpr int kRounds = 15;

// The session and the message a record came from. The braces evaluate left to right, so the
// session is always drawn first, and a given seed yields the same points on every run. With 300
// sessions, about 40,000 / 300 = 133 chains cite the one that main deletes.
ProvenancePoint point(std::mt19937& random) {
  return {record_id("chat", random() % kSessions), record_id("msg", random() % 5000)};
}

// The map's files, written once into `dir`/graph.
void write_map(const fs::path& data_dir) {
  GraphStore store(data_dir);
  // Fixed seed: every run measures the same map. Adding, dropping or reordering a draw below
  // changes all the records after it.
  std::mt19937 random(7);
  std::vector<NodeLine> nodes;
  for (std::size_t i = 0; i < kPropositions; ++i) {
    NodeLine line;
    line.id = record_id("prop", i);
    line.name = bench::random_words(random, 4);
    line.statement = bench::random_words(random, 20);
    line.created_at = "2026-01-01T00:00:00.000Z";
    line.provenance = {point(random)};
    // About a third get a second source, which may name the same session again.
    if (random() % 3 == 0) line.provenance.push_back(point(random));
    nodes.push_back(std::move(line));
  }
  std::vector<ChainLine> chains;
  for (std::size_t i = 0; i < kChains; ++i) {
    ChainLine chain;
    chain.id = record_id("arg", i);
    // Premises are drawn below the conclusion's index, so chains never form a cycle or use their
    // own conclusion. The conclusion starts at 1 because the modulo needs a nonzero divisor. With
    // conclusion 1, every premise is proposition 0, so a premise can repeat within a chain.
    const std::size_t conclusion = 1 + random() % (kPropositions - 1);
    for (std::size_t p = 1 + random() % 3; p > 0; --p) chain.premises.push_back(record_id("prop", random() % conclusion));
    chain.conclusion = record_id("prop", conclusion);
    chain.provenance = {point(random)};
    chain.created_at = "2026-01-01T00:00:00.000Z";
    chains.push_back(std::move(chain));
  }
  std::vector<CoverageRow> rows;
  for (std::size_t i = 0; i < kCoverageRows; ++i) {
    // The sessions take turns: 6,000 / 300 = 20 rows for each.
    rows.push_back({.chat_id = record_id("chat", i % kSessions), .fp = std::string(64, 'a'), .tokens = 400,
                    .folded_at = "2026-01-01T00:00:00.000Z"});
  }
  // A partly written map would give meaningless times, so the run ends here.
  if (!write_node_lines(store, nodes) || !write_chain_lines(store, chains) || !write_coverage_rows(store, rows)) {
    std::abort();
  }
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("corvanel-deletion-bench-" + std::to_string(::getpid()));
  const fs::path pristine = root / "pristine";
  const fs::path data = root / "data";
  // Clears what an earlier process with the same id may have left.
  fs::remove_all(root);
  write_map(pristine);

  base::Runtime runtime{2};
  auto state = api::new_app_state(api::core_config(data), std::string(64, '0'));
  // Built as point() builds its session ids, so the map's records really cite this chat.
  const std::string chat_id = record_id("chat", 0);
  std::vector<double> ms;
  std::uint64_t nodes_removed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The old folder must go first: without an overwrite option, the copy throws on files that
    // already exist. The copy does not create missing parents either, so the data folder is made
    // before it.
    fs::remove_all(data / "graph");
    fs::create_directories(data);
    fs::copy(pristine / "graph", data / "graph", fs::copy_options::recursive);
    // The previous round deleted this record, so it is stored anew, before the clock starts.
    if (!state->services.chats->save_session(app::new_session_record(chat_id, "T", "2026-01-01T00:00:00.000Z"))) std::abort();
    const auto start = std::chrono::steady_clock::now();
    auto deletion = app::delete_session(services_handle(state), chat_id, app::DeletionMode::delete_nodes, base::real_clock());
    auto answer = runtime.block_on(std::move(deletion));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!answer) {
      std::fprintf(stderr, "deletion failed: %s\n", answer.error().message.c_str());
      return 1;
    }
    // Overwritten each round: the count printed is the last round's.
    nodes_removed = (*answer)["stats"]["nodesRemoved"].get<std::uint64_t>();
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  // The map's share: forgetting the chat alone, on the same map.
  std::vector<double> forget_ms;
  // No session record is stored here, since only the map's change is timed.
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(data / "graph");
    fs::copy(pristine / "graph", data / "graph", fs::copy_options::recursive);
    const auto start = std::chrono::steady_clock::now();
    if (!forget_chat_in_graph(*state->services.graph, chat_id, true)) std::abort();
    forget_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(forget_ms.begin(), forget_ms.end());
  std::sort(ms.begin(), ms.end());
  double load = 0;
  // A load of -1 in the output means that the system gave none.
  if (::getloadavg(&load, 1) != 1) load = -1;
  std::printf("session deletion, delete-nodes, %zu propositions, %zu chains (%llu propositions removed):\n",
              kPropositions, kChains, static_cast<unsigned long long>(nodes_removed));
  std::printf("  best %.1f ms, median %.1f ms over %d deletions (goal < 300 ms; load average %.1f)\n", ms.front(),
              ms[ms.size() / 2], kRounds, load);
  std::printf("  of which forgetting the chat in the map: best %.1f ms, median %.1f ms\n", forget_ms.front(),
              forget_ms[forget_ms.size() / 2]);
  // The state is released before the folder it works on is removed.
  state.reset();
  fs::remove_all(root);
  return 0;
}
