// The review routes' own work at the size of a large notebook: 20,000 propositions, 40,000
// chains, 300 sessions of 200 messages with 2,000 highlights, review.json with an item for
// every proposition. Measured: the review panel (GET /api/review: the map and its sessions
// read, the seeding transaction, the counts), the start of a new review sitting (POST
// /api/review/session without the engine's start: the same reading, the pick, the new session
// saved and review.json written), each with its peak memory above the idle process; and one
// review-store transaction that rewrites the 20,000-item review.json. Goals: each route under
// 150 ms and 48 MiB, the transaction under 50 ms.
//
// Each route is measured as a learner meets it: with what earlier requests kept (the map and
// each chat's share of the marks, their files unchanged), and fresh, nothing kept (the first
// request, or the one after the map changed). What the keep holds is printed as its own figure:
// it stays between requests, so the kept routes' idle includes it.
//
// The fixture is written by a child process, so that the parent's memory starts idle.
#include "app/review/overview.h"
#include "app/review/session_start.h"
#include "app/services.h"
#include "app/sessions/lookups.h"
#include "base/ids.h"
#include "store/graph/model.h"
#include "store/graph/store.h"
#include "store/review/document.h"
#include "store/session/store.h"
#include "support/files.h"
#include "timing.h"

#include "heap_use.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace corvanel;
namespace review = corvanel::store::review;
namespace fs = std::filesystem;

constexpr std::size_t kPropositions = 20'000;
constexpr std::size_t kChains = 40'000;
constexpr std::size_t kSessions = 300;
constexpr std::size_t kMessages = 200;
constexpr std::size_t kHighlights = 2'000;
constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z

std::string proposition_id(std::size_t i) { return "prop_" + base::to_base36(1'765'929'600'000 + i * 997) + "_" + std::to_string(i); }
std::string session_id(std::size_t s) { return "chat_bench_" + std::to_string(s); }
// The assistant message a proposition came from: one of its session's 100 replies.
std::size_t home_session(std::size_t i) { return i % kSessions; }
std::size_t home_reply(std::size_t i) { return (i / kSessions) % (kMessages / 2); }

std::string reply_text(std::size_t session, std::size_t reply) {
  std::string text;
  // The propositions drawn from this reply (at most one at this size) lead it.
  for (std::size_t i = reply * kSessions + session; i < kPropositions; i += kSessions * (kMessages / 2)) {
    text += "Idea " + std::to_string(i) + " means that statement " + std::to_string(i) + " holds. ";
  }
  text += "Energy is conserved in a closed system, and entropy of an isolated system does not decrease; the "
          "examples below show why the two laws fit together in practice and where students go wrong.";
  return text;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void write_fixture(const fs::path& data) {
  std::mt19937 random(7);
  std::string nodes;
  for (std::size_t i = 0; i < kPropositions; ++i) {
    Json line = {{"id", proposition_id(i)},
                 {"name", "Idea " + std::to_string(i)},
                 {"statement", "Statement " + std::to_string(i) + " holds for every closed system we consider."},
                 {"aliases", Json::array()},
                 {"createdAt", "2025-10-01T00:00:00.000Z"},
                 {"provenance", Json::array({{{"chatId", session_id(home_session(i))},
                                              {"messageId", "a" + std::to_string(home_reply(i))}}})},
                 {"discipline", i % 3 == 0 ? "physics" : i % 3 == 1 ? "history" : "economics"}};
    nodes += line.dump() + "\n";
  }
  write_text(data / "graph" / "nodes.jsonl", nodes);
  std::string chains;
  for (std::size_t c = 0; c < kChains; ++c) {
    const std::size_t conclusion = random() % kPropositions;
    Json premises = Json::array({proposition_id((conclusion + 1 + random() % 50) % kPropositions)});
    if (c % 2 == 0) premises.push_back(proposition_id(random() % kPropositions));
    Json line = {{"id", "arg_" + std::to_string(c)},
                 {"premises", premises},
                 {"conclusion", proposition_id(conclusion)},
                 {"provenance", Json::array({{{"chatId", session_id(c % kSessions)}, {"messageId", "a1"}}})},
                 {"createdAt", "2025-10-01T00:00:00.000Z"}};
    if (c % 10 == 0) line["relation"] = "supports";
    chains += line.dump() + "\n";
  }
  write_text(data / "graph" / "chains.jsonl", chains);

  const char* colors[] = {"key", "exam", "confusing"};
  for (std::size_t s = 0; s < kSessions; ++s) {
    Json messages = Json::array();
    for (std::size_t m = 0; m < kMessages / 2; ++m) {
      messages.push_back({{"role", "user"}, {"id", "u" + std::to_string(m)}, {"content", "Tell me more about part " + std::to_string(m) + "."},
                          {"timestamp", "2025-10-01T00:00:00.000Z"}});
      messages.push_back({{"role", "assistant"},
                          {"id", "a" + std::to_string(m)},
                          {"content", Json::array({{{"type", "text"}, {"text", reply_text(s, m)}}})},
                          {"stopReason", "stop"},
                          {"timestamp", "2025-10-01T00:00:00.000Z"}});
    }
    Json annotations = Json::array();
    for (std::size_t h = s; h < kHighlights; h += kSessions) {
      const std::size_t reply = (h / kSessions) % (kMessages / 2);
      const std::string text = reply_text(s, reply);
      const std::string quote = text.substr(0, text.find(" means") + 6);
      annotations.push_back({{"id", "ann_" + std::to_string(h)},
                             {"kind", "highlight"},
                             {"color", colors[h % 3]},
                             {"anchor", {{"messageId", "a" + std::to_string(reply)}, {"quote", quote}, {"prefix", ""},
                                         {"suffix", ""}, {"start", 0}, {"end", quote.size()}}},
                             {"createdAt", "2025-11-01T00:00:00.000Z"}});
    }
    Json session = {{"id", session_id(s)}, {"title", "Session " + std::to_string(s)}, {"createdAt", "2025-10-01T00:00:00.000Z"},
                    {"updatedAt", "2025-10-01T00:00:00.000Z"}, {"messages", messages}, {"annotations", annotations},
                    {"version", 1}};
    write_text(data / "chats" / (session_id(s) + ".json"), session.dump(2));
  }

  // An item for every proposition: a third overdue, the rest due over the next weeks.
  review::ReviewDoc doc;
  doc.initialized_at = "2025-10-02T00:00:00.000Z";
  for (std::size_t i = 0; i < kPropositions; ++i) {
    review::ReviewItem item;
    item.strength = static_cast<std::uint8_t>(i % 6);
    item.next_due = review::format_iso_ms(kNow + (static_cast<std::int64_t>(i % 30) - 10) * review::kDayMs);
    item.seeded = review::SeededKind::existing;
    item.seeded_at = "2025-10-02T00:00:00.000Z";
    doc.nodes.emplace(proposition_id(i), std::move(item));
  }
  write_text(data / "review.json", review::review_doc_text(doc));
}

std::int64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return 0;
}

// The peak resident memory of one call above the process before it, in MiB.
template <class F>
double peak_mib_above_idle(F&& call) {
  bench::release_free_memory();
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const std::int64_t idle = status_kib("VmRSS:");
  call();
  return static_cast<double>(status_kib("VmHWM:") - idle) / 1024.0;
}

}  // namespace

int main() {
  const fs::path data = fs::temp_directory_path() / ("corvanel_review_routes_bench_" + std::to_string(::getpid()));
  if (const pid_t child = ::fork(); child == 0) {
    write_fixture(data);
    ::_exit(0);
  } else {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  app::ServicesConfig config;
  config.data_dir = data;
  config.review_zone = std::make_shared<const review::FixedOffsetZone>(0);
  app::Services services(config);
  const std::string baseline = testing::read_file(services.review->path);
  std::printf("fixture: %zu propositions, %zu chains, %zu sessions of %zu messages, %zu highlights; review.json %zu bytes\n",
              kPropositions, kChains, kSessions, kMessages, kHighlights, baseline.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // the files settle: what is read may be kept

  // As the first request after a start: nothing kept.
  auto forget_kept = [&] {
    services.graph = std::make_shared<store::graph::GraphStore>(data);
    services.review_fold = app::new_node_session_fold_keep();
    bench::release_free_memory();
  };
  // The best of seven calls, each after `before` (outside the timing).
  auto best_of_seven = [](auto&& before, auto&& call) {
    double best = 1e9;
    for (int round = 0; round < 7; ++round) {
      before();
      const auto t0 = std::chrono::steady_clock::now();
      call();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };

  std::uint64_t due = 0;
  auto overview = [&] {
    auto panel = app::review_overview(services, kNow);
    if (!panel) std::abort();
    due = (*panel)["dueCount"].get<std::uint64_t>();
  };
  // The part both routes share: the map joined with its sessions.
  auto knowledge_only = [&] {
    if (!app::load_review_knowledge(services)) std::abort();
  };
  const double knowledge_fresh_mib = peak_mib_above_idle(knowledge_only);
  const double knowledge_fresh_s = best_of_seven(forget_kept, knowledge_only);
  // What stays between requests: the heap held with the keep filled against without it.
  bench::start_counting_heap();
  forget_kept();
  const std::int64_t nothing_kept = bench::heap_in_use();
  knowledge_only();
  const double kept_mib = static_cast<double>(bench::heap_in_use() - nothing_kept) / (1024.0 * 1024.0);
  bench::stop_counting_heap();
  const double knowledge_kept_s = bench::seconds_per_call(knowledge_only);
  // Of a fresh read, the propositions read alone (the rest is the sessions' fold).
  const double map_s = bench::seconds_per_call([&] {
    if (!store::graph::read_graph_model(*services.graph, store::graph::GraphModelUse::propositions)) std::abort();
  });

  forget_kept();
  const double overview_fresh_mib = peak_mib_above_idle(overview);
  const double overview_fresh_s = best_of_seven(forget_kept, overview);
  overview();
  const double overview_mib = peak_mib_above_idle(overview);
  const double overview_s = bench::seconds_per_call(overview);

  // Just after the map changed (a proposition added, then gone again, in turn): the model read
  // again, each chat's share carried over.
  const fs::path nodes_file = data / "graph" / "nodes.jsonl";
  const std::string nodes_text = testing::read_file(nodes_file);
  bool extra_node = false;
  auto change_map = [&] {
    extra_node = !extra_node;
    std::string text = nodes_text;
    if (extra_node) {
      text += Json({{"id", "prop_bench_extra"}, {"name", "Idea extra"}, {"statement", "An extra statement."},
                    {"provenance", Json::array({{{"chatId", session_id(0)}, {"messageId", "a0"}}})}})
                  .dump() +
              "\n";
    }
    std::ofstream(nodes_file, std::ios::binary) << text;
  };
  overview();
  const double overview_changed_s = best_of_seven(change_map, overview);
  if (extra_node) change_map();
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // settled again: kept from here on

  // A new sitting each time: review.json goes back to the baseline and the session made is
  // removed between the calls, outside the timing.
  std::string made;
  auto start = [&] {
    auto knowledge = app::load_review_knowledge(services);
    if (!knowledge) std::abort();
    app::PreparedReviewEngine engine{std::nullopt, app::turns::ResolvedEngine{}};
    auto opened = app::open_review_sitting(services, *knowledge, kNow, std::nullopt, std::move(engine));
    if (!opened) std::abort();
    made = std::get<app::NewSitting>(opened->sitting).session.id;
  };
  auto reset = [&] {
    std::ofstream(services.review->path, std::ios::binary) << baseline;
    if (!made.empty()) fs::remove(data / "chats" / (made + ".json"));
  };
  forget_kept();
  const double start_fresh_mib = peak_mib_above_idle(start);
  reset();
  const double start_fresh_s = best_of_seven(
      [&] {
        reset();
        forget_kept();
      },
      start);
  reset();
  start();
  reset();
  const double start_mib = peak_mib_above_idle(start);
  const double start_s = best_of_seven(reset, start);
  reset();
  // The sitting's own transaction, the map already read.
  double sitting_s = 1e9;
  {
    auto knowledge = app::load_review_knowledge(services);
    if (!knowledge) std::abort();
    for (int round = 0; round < 7; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      auto opened = app::open_review_sitting(services, *knowledge, kNow, std::nullopt,
                                             app::PreparedReviewEngine{std::nullopt, app::turns::ResolvedEngine{}});
      if (!opened) std::abort();
      sitting_s = std::min(sitting_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      made = std::get<app::NewSitting>(opened->sitting).session.id;
      reset();
    }
  }

  // One transaction that really writes: an exam goal added and removed in turn.
  bool add = true;
  const double transaction_s = bench::seconds_per_call([&] {
    (void)review::update_review_doc(*services.review, [&](review::ReviewDoc& doc) {
      if (add) {
        review::ExamGoal exam;
        exam.id = "exam_bench";
        exam.date = "2026-02-01";
        exam.scope.disciplines = {"physics"};
        exam.created_at = review::format_iso_ms(kNow);
        doc.exams.push_back(std::move(exam));
      } else {
        doc.exams.clear();
      }
      add = !add;
      return true;
    });
  });

  // The same two routes once the map view has shown the map: they share the whole model the
  // graph store keeps for it (idle then holds that model).
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // the files settle
  forget_kept();
  if (!store::graph::read_kept_graph_model(*services.graph)) std::abort();
  overview();
  const double overview_kept_mib = peak_mib_above_idle(overview);
  const double overview_kept_s = bench::seconds_per_call(overview);
  const double start_kept_mib = peak_mib_above_idle(start);
  reset();
  const double start_kept_s = best_of_seven(reset, start);
  reset();

  std::printf("of which the map and its sessions read: kept %8.1f ms; fresh %8.1f ms  peak %5.1f MiB above idle\n",
              knowledge_kept_s * 1e3, knowledge_fresh_s * 1e3, knowledge_fresh_mib);
  std::printf("of which the propositions read (fresh) %8.1f ms, the sessions' fold and the maps by id the rest\n",
              map_s * 1e3);
  std::printf("kept between requests (the propositions model and each chat's share of the marks) %5.1f MiB of heap\n",
              kept_mib);
  std::printf("GET /api/review          %8.1f ms  peak %5.1f MiB above idle  (%llu due; goal < 150 ms, < 48 MiB)\n",
              overview_s * 1e3, overview_mib, static_cast<unsigned long long>(due));
  std::printf("  fresh, nothing kept    %8.1f ms  peak %5.1f MiB above idle\n", overview_fresh_s * 1e3,
              overview_fresh_mib);
  std::printf("  just after the map changed (shares carried over) %8.1f ms\n", overview_changed_s * 1e3);
  std::printf("POST /api/review/session %8.1f ms  peak %5.1f MiB above idle  (new sitting, engine start excluded; goal < 150 ms, < 48 MiB)\n",
              start_s * 1e3, start_mib);
  std::printf("  fresh, nothing kept    %8.1f ms  peak %5.1f MiB above idle\n", start_fresh_s * 1e3, start_fresh_mib);
  std::printf("of which the sitting's transaction %8.1f ms  (seeding check, due times, pick, session and review.json written)\n",
              sitting_s * 1e3);
  std::printf("review.json transaction  %8.1f ms  (20,000 items read, changed, written; goal < 50 ms)\n",
              transaction_s * 1e3);
  std::printf("with the map view's model kept: GET /api/review %.1f ms peak %.1f MiB, POST /api/review/session %.1f ms "
              "peak %.1f MiB above that idle\n",
              overview_kept_s * 1e3, overview_kept_mib, start_kept_s * 1e3, start_kept_mib);
  fs::remove_all(data);
  return 0;
}
