// GET /api/graph on a large knowledge map: 20,000 propositions, 40,000 chains, 300 sessions
// holding 3,000 highlights on the propositions' passages, a review item for every proposition
// and a saved layout. Measured: the whole request through the router in process (goal: under
// 150 ms with the map unchanged since the last request; also timed just after each change), its
// two halves (reading and deriving; writing the JSON), the heap the answer holds at its end
// (goal: under 200 MB), and the writing beside Python's json.dumps of the same answer in the
// same run (goal: twice as fast).
#include "api/router.h"
#include "api/state.h"
#include "app/graph/view_records.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "store/graph/files.h"
#include "store/graph/model.h"
#include "store/review/document.h"
#include "store/session/store.h"
#include "timing.h"

#include "heap_use.h"
#include "map_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvanel;
namespace fs = std::filesystem;

// There are 300 x 20 = 6,000 replies for 20,000 propositions, so each reply teaches three or four
// of them. Changing one of these counts changes how long the replies are and how many propositions
// a highlight can choose from.
constexpr std::size_t kPropositions = 20'000;
constexpr std::size_t kChains = 40'000;
constexpr std::size_t kSessions = 300;
constexpr std::size_t kHighlightsPerSession = 10;
constexpr std::size_t kRepliesPerSession = 20;  // each after a learner's message
constexpr std::int64_t kNow = 1'768'435'200'000;  // 2026-01-15T00:00:00.000Z
// The same token goes to the app state and into the request's Authorization header; get_graph
// aborts on any status but 200.
const std::string kToken = std::string(64, 'b');

// The fixed step between numbers gives every i an id of its own, and lets the graph, session and
// review writers name the same proposition without sharing a list.
std::string node_id(std::size_t i) { return "prop_" + base::to_base36(1'765'929'600'000 + i * 997); }
std::string chat_id(std::size_t c) { return "chat_" + base::to_base36(1'765'000'000'000 + c * 7919); }
// Proposition i was learned from reply (i / kSessions) % kRepliesPerSession of chat i % kSessions.
std::size_t chat_of(std::size_t i) { return i % kSessions; }
// Proposition 301 belongs to chat 1, reply 1 (301 / 300 = 1). The pattern comes round every 6,000,
// so 6,301 falls on the same reply.
std::size_t reply_of(std::size_t i) { return (i / kSessions) % kRepliesPerSession; }
std::string reply_id(std::size_t r) { return "msg_r" + std::to_string(r); }
std::string node_name(std::size_t i) { return "concept " + std::to_string(i); }

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// The parent folder is made first because ofstream does not create one. The stream is a temporary,
// closed at the end of its statement, so the file is written out before the function returns.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each reply names the propositions learned from it; highlights quote some of those names.
void write_sessions(const fs::path& data, std::mt19937& random) {
  // taught[c][r] lists the propositions of one reply. It is filled through chat_of and reply_of,
  // the same functions that write_graph uses for provenance, so the first passage a proposition
  // cites is one that really names it.
  std::vector<std::vector<std::vector<std::size_t>>> taught(kSessions,
                                                            std::vector<std::vector<std::size_t>>(kRepliesPerSession));
  for (std::size_t i = 0; i < kPropositions; ++i) taught[chat_of(i)][reply_of(i)].push_back(i);
  static const char* const kColors[] = {"key", "exam", "confusing"};
  for (std::size_t c = 0; c < kSessions; ++c) {
    Json messages = Json::array();
    std::vector<std::pair<std::string, std::string>> reply_texts;
    for (std::size_t r = 0; r < kRepliesPerSession; ++r) {
      messages.push_back(Json{{"role", "user"}, {"id", "msg_u" + std::to_string(r)}, {"content", bench::random_words(random, 30)},
                              {"timestamp", "2026-01-01T00:00:00.000Z"}});
      std::string text = bench::random_words(random, 40);
      // The form "Here <name> is" is what the highlights below search for; a change to this
      // wording has to be made in the quote and in the prefix arithmetic too.
      for (std::size_t i : taught[c][r]) text += ". Here " + node_name(i) + " is " + bench::random_words(random, 25);
      text += ".";
      messages.push_back(Json{{"role", "assistant"}, {"id", reply_id(r)}, {"content", Json::array({text_block(text)})}});
      // The move comes after the message took its copy of the text. The kept copy lets the
      // highlights compute their offsets against exactly what the session file holds.
      reply_texts.emplace_back(reply_id(r), std::move(text));
    }
    Json annotations = Json::array();
    for (std::size_t h = 0; h < kHighlightsPerSession; ++h) {
      // 7 and 20 share no factor, so the ten highlights of a session land on ten different
      // replies: for c = 1 they are 1, 8, 15, 2, 9, 16, 3, 10, 17 and 4.
      const std::size_t r = (h * 7 + c) % kRepliesPerSession;
      // With the present counts no reply is empty; the check keeps the remainder by size() on the
      // next line from dividing by zero if the counts are changed.
      if (taught[c][r].empty()) continue;
      const std::size_t i = taught[c][r][h % taught[c][r].size()];
      // The trailing " is" ends the number: "concept 1" alone would also match at the start of
      // "concept 12".
      const std::string quote = node_name(i) + " is";
      const std::string& text = reply_texts[r].second;
      // The quote is found because the loop above wrote every taught name in this form. At least
      // the seven characters ". Here " stand before it, so start - 6 cannot wrap below zero, and
      // the prefix comes out as " Here ".
      const std::size_t start = text.find(quote);
      annotations.push_back(Json{{"id", "ann_" + std::to_string(c) + "_" + std::to_string(h)},
                                 {"kind", "highlight"},
                                 {"color", kColors[h % 3]},
                                 {"anchor", {{"messageId", reply_texts[r].first}, {"quote", quote},
                                             {"prefix", text.substr(start - 6, 6)}, {"suffix", text.substr(start + quote.size(), 6)},
                                             {"start", start}, {"end", start + quote.size()}}},
                                 {"createdAt", "2026-01-12T00:00:00.000Z"}});
    }
    Json session{{"id", chat_id(c)},
                 {"title", "Study session " + std::to_string(c)},
                 {"createdAt", "2026-01-01T00:00:00.000Z"},
                 {"updatedAt", "2026-01-02T00:00:00.000Z"},
                 {"messages", std::move(messages)},
                 {"annotations", std::move(annotations)},
                 {"version", 1}};
    write_text(data / "chats" / (chat_id(c) + ".json"), session.dump(2));
  }
}

// Writes the node and chain logs through the store's own writers, and the sources and positions
// files as plain JSON. All draws come from the caller's generator, so their order is part of the
// sample.
void write_graph(const fs::path& data, std::mt19937& random) {
  store::graph::GraphStore graph(data);
  std::vector<store::graph::NodeLine> nodes;
  for (std::size_t i = 0; i < kPropositions; ++i) {
    store::graph::NodeLine line;
    line.id = node_id(i);
    line.name = node_name(i);
    line.statement = bench::random_words(random, 20);
    for (std::size_t a = random() % 3; a > 0; --a) line.aliases.push_back(bench::random_words(random, 3));
    line.created_at = "2026-01-01T00:00:00.000Z";
    line.provenance = {{chat_id(chat_of(i)), reply_id(reply_of(i))}};
    // About a quarter of the propositions cite a second, random reply. Its text need not name
    // them, unlike the first passage.
    if (random() % 4 == 0) line.provenance.push_back({chat_id(random() % kSessions), reply_id(random() % kRepliesPerSession)});
    line.discipline = "physics";
    nodes.push_back(std::move(line));
  }
  std::vector<store::graph::ChainLine> chains;
  for (std::size_t i = 0; i < kChains; ++i) {
    store::graph::ChainLine chain;
    chain.id = "arg_" + base::to_base36(1'765'929'600'000 + i * 991);
    // Premises are drawn from indexes below the conclusion, so every chain points from lower to
    // higher and the map has no cycles. The conclusion starts at 1 because 0 would leave no
    // premise to draw and make the remainder divide by zero. A premise can repeat: conclusion 1
    // can only draw proposition 0, up to three times.
    const std::size_t conclusion = 1 + random() % (kPropositions - 1);
    for (std::size_t p = 1 + random() % 3; p > 0; --p) chain.premises.push_back(node_id(random() % conclusion));
    chain.conclusion = node_id(conclusion);
    chain.provenance = {{chat_id(random() % kSessions), reply_id(random() % kRepliesPerSession)}};
    chain.created_at = "2026-01-01T00:00:00.000Z";
    const unsigned kind = random() % 10;
    // Kinds 0 to 6, seven in ten, are entailments; 7, 8 and 9 become the relations with the values
    // 1, 2 and 3. Reordering or shortening ChainRelation changes what this cast yields.
    chain.relation = kind < 7 ? store::graph::ChainRelation::entails : static_cast<store::graph::ChainRelation>(kind - 6);
    if (random() % 4 == 0) chain.topic = bench::random_words(random, 2);
    chains.push_back(std::move(chain));
  }
  // A failed write ends the program, so no figure is ever taken over a partly written map.
  if (!write_node_lines(graph, nodes) || !write_chain_lines(graph, chains)) std::abort();

  Json sources = Json::object();
  // These entries only give the sources file some content: the provenance written above cites
  // chats, not these ids.
  for (int s = 0; s < 20; ++s) {
    const std::string id = "src_" + std::to_string(s);
    sources[id] = Json{{"id", id}, {"filePath", "/home/learner/notes/chapter-" + std::to_string(s) + ".md"}};
  }
  write_text(graph.file(store::graph::kSourcesFile), sources.dump(2));

  Json positions = Json::object();
  for (std::size_t i = 0; i < kPropositions; ++i) {
    // x runs from -2000.5 to 1998.5 and y from -2000.25 to 1998.75. The halves and quarters are
    // exact in binary, so they print as short decimals and are never whole numbers.
    positions[node_id(i)] = Json{{"x", static_cast<double>(random() % 4000) - 2000.5}, {"y", static_cast<double>(random() % 4000) - 2000.25}};
  }
  write_text(graph.file(store::graph::kPositionsFile),
             Json{{"positions", std::move(positions)}, {"layout", "radial-depth-1"}, {"updatedAt", "2026-01-10T00:00:00.000Z"}}.dump(2));
}

void write_review(const fs::path& data) {
  Json items = Json::object();
  for (std::size_t i = 0; i < kPropositions; ++i) {
    // Against kNow, 15 January, the even propositions fell due on the 5th and the odd ones are not
    // due until the 20th, so half of the map is due. Strengths cycle through 0 to 5.
    items[node_id(i)] = Json{{"strength", i % 6},
                             {"lastReviewed", "2026-01-10T00:00:00.000Z"},
                             {"nextDue", i % 2 ? "2026-01-20T00:00:00.000Z" : "2026-01-05T00:00:00.000Z"},
                             {"seeded", "new"},
                             {"seededAt", "2026-01-01T00:00:00.000Z"},
                             {"history", Json::array()}};
  }
  write_text(data / "review.json", Json{{"version", 1}, {"nodes", std::move(items)}, {"exams", Json::array()}}.dump(2));
}

// -1 stands for a load that could not be read, which no real average can be.
double load_average() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

// Python's json.dumps of the same answer, compact, per call (best of five batches).
constexpr const char* kPythonDumps = R"PY(
import json, sys, time
value = json.loads(open(sys.argv[1], encoding="utf-8").read())
def dump(): json.dumps(value, ensure_ascii=False, separators=(",", ":"))
n, start = 0, time.perf_counter()
while time.perf_counter() - start < 1.0:
    dump(); n += 1
best = None
for _ in range(5):
    start = time.perf_counter()
    for _ in range(max(1, n // 5)): dump()
    t = (time.perf_counter() - start) / max(1, n // 5)
    best = t if best is None else min(best, t)
print(best)
)PY";

// Puts the script beside the answer file, runs it with python3 and reads the one number it prints.
// False means there is no usable figure, and seconds should then be ignored.
bool python_dumps_seconds(const fs::path& answer, double& seconds) {
  const fs::path script = answer.parent_path() / "dumps.py";
  write_text(script, kPythonDumps);
  // The quotes keep a path with spaces in it as one argument to the shell.
  const std::string command = "python3 '" + script.string() + "' '" + answer.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  const int got = std::fscanf(pipe, "%lf", &seconds);
  // pclose stands first in the condition so that the pipe is closed even when no number was read.
  // popen starts a shell and so succeeds without python3 installed; that case shows here, as a
  // failing exit status.
  return pclose(pipe) == 0 && got == 1;
}

}  // namespace

// The steps depend on their order. The reference answer is made first and later answers are held
// against it; the timings over an unchanged map come next; then the node file is touched, and last
// of all facts are appended, since that alters the map for everything after it.
int main() {
  const fs::path dir = fs::temp_directory_path() / ("corvanel_graph_view_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // One generator with a fixed seed runs through write_graph and then write_sessions, so each run
  // gets the same map. Swapping the two calls, or adding a draw to the first, changes all the data
  // drawn afterwards.
  std::mt19937 random(17);
  write_graph(dir, random);
  write_sessions(dir, random);
  write_review(dir);

  store::graph::GraphStore graph(dir);
  store::session::ChatStore chats(dir);
  store::review::ReviewStore review(dir / "review.json", store::review::host_zone());

  // The request's own work, and its two halves.
  bench::start_counting_heap();
  const std::int64_t heap_start = bench::heap_in_use();
  // The null keep means that nothing is carried over from an earlier view through a keep, so the
  // heap figure covers a view built without one.
  auto view = app::load_graph_view(graph, chats, review, kNow, nullptr);
  if (!view) std::abort();
  const std::int64_t heap_view = bench::heap_in_use() - heap_start;
  std::string text = app::graph_view_text(*view);
  // Read while the view and the text are both alive, so this is the heap at the answer's end;
  // taking heap_view away leaves the text's share.
  const std::int64_t heap_answer = bench::heap_in_use() - heap_start;
  bench::stop_counting_heap();
  std::printf("map: %zu propositions, %zu kept chains, %zu drawn edges, %zu sessions loaded; answer %.1f MB\n",
              view->model->nodes.size(), view->model->chains.size(), view->model->edges.size(), view->session_titles.size(),
              text.size() / 1e6);
  std::size_t highlighted = 0;
  // The sum is compared before it is added, so each proposition counts once however many marks it
  // has: marks of 2, 1 and 0 add 1, not 3.
  for (const auto& marks : view->marks) highlighted += marks.key + marks.exam + marks.confusing > 0;
  std::printf("propositions with highlights: %zu\n", highlighted);

  // With the map model kept (its files settled), the rest read afresh; then as a server does:
  // the sessions' shares and the answer's model-only text kept too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  const double fresh_load_s = bench::seconds_per_call([&] {
    auto again = app::load_graph_view(graph, chats, review, kNow, nullptr);
    if (!again) std::abort();
  });
  // Encodes the view that was loaded without a keep. The size check also puts the result to use,
  // and stops the run if the answer changes between calls.
  const double fresh_encode_s = bench::seconds_per_call([&] {
    std::string again = app::graph_view_text(*view);
    if (again.size() != text.size()) std::abort();
  });
  // Counting starts again from zero while the view and the text still live. They must stay alive
  // until it stops, because freeing them would subtract bytes that this count never added.
  bench::start_counting_heap();
  const std::int64_t heap_before_keep = bench::heap_in_use();
  const auto keep = app::new_graph_view_keep();
  {
    // The inner block destroys this first view before the heap is read, so what remains is held on
    // the keep's account. The full comparison with text shows that filling the keep leaves the
    // answer unchanged.
    auto first = app::load_graph_view(graph, chats, review, kNow, keep.get());
    if (!first || app::graph_view_text(*first) != text) std::abort();
  }
  const std::int64_t heap_keep = bench::heap_in_use() - heap_before_keep;
  bench::stop_counting_heap();
  // This second view is loaded from the filled keep; the encode timing below uses it, where
  // fresh_encode_s used the view that had none.
  auto kept_view = app::load_graph_view(graph, chats, review, kNow, keep.get());
  if (!kept_view || app::graph_view_text(*kept_view) != text) std::abort();
  const double load_s = bench::seconds_per_call([&] {
    auto again = app::load_graph_view(graph, chats, review, kNow, keep.get());
    if (!again) std::abort();
  });
  const double encode_s = bench::seconds_per_call([&] {
    std::string again = app::graph_view_text(*kept_view);
    if (again.size() != text.size()) std::abort();
  });

  base::Runtime runtime{2};
  auto state = api::new_app_state(api::core_config(dir), kToken);
  auto router = api::build_router(state);
  // Builds a new request each time and runs the router's task to its end on this thread. The body
  // is only required to reach half of the reference text, because the same lambda also serves
  // after facts have been added, when the answer is no longer the one measured at the start.
  auto get_graph = [&] {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + kToken);
    auto request = net::Request::make("GET", "/api/graph", std::move(headers), "");
    auto response = runtime.block_on(router(request));
    if (response.status != 200 || response.body_text().size() < text.size() / 2) std::abort();
  };
  // The map model is kept between requests once its files have settled (two seconds, already past).
  const double request_s = bench::seconds_per_call(get_graph);
  // Each request just after a change to the map's files (their times moved): they are read
  // again every time.
  const fs::path nodes_file = graph.file(store::graph::kNodesFile);
  // Only the file's time moves and its bytes stay the same, so the answer's content does not grow
  // from call to call.
  const double changed_request_s = bench::seconds_per_call([&] {
    fs::last_write_time(nodes_file, fs::file_time_type::clock::now());
    get_graph();
  });
  // Each request just after a fact is added through the writer: one node line appended (the
  // append itself not timed).
  std::size_t added = 0;
  double added_request_s = 0;
  // The counter gives each line an id not used before, so every call adds a proposition and never
  // a second line for a known one.
  auto add_fact = [&] {
    store::graph::NodeLine line;
    line.id = "prop_added_" + std::to_string(added);
    line.name = "added concept " + std::to_string(added);
    line.statement = "A fact added after the map was read.";
    line.created_at = "2026-01-14T00:00:00.000Z";
    line.provenance = {{chat_id(added % kSessions), reply_id(0)}};
    ++added;
    if (!write_node_lines(graph, {line})) std::abort();
  };
  {
    using Clock = std::chrono::steady_clock;
    // The clock starts after add_fact returns, which seconds_per_call could not do, as it times
    // the whole of the function it is given.
    auto timed_request = [&] {
      add_fact();
      const auto start = Clock::now();
      get_graph();
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // Warms up until the requests alone have taken 0.7 s, and uses their count to size the rounds.
    // At 150 ms a request that is n = 5, so each of the five rounds makes one call; at 300 ms n is
    // 3, and max keeps the round at one call instead of none.
    double warm = 0;
    int n = 0;
    for (; warm < 0.7; ++n) warm += timed_request();
    // Larger than any real average, so the first round always replaces it.
    added_request_s = 1e9;
    for (int round = 0; round < 5; ++round) {
      double sum = 0;
      const int calls = std::max(1, n / 5);
      for (int k = 0; k < calls; ++k) sum += timed_request();
      added_request_s = std::min(added_request_s, sum / calls);
    }
  }
  // Runs after the facts were appended, so this model holds those extra propositions as well.
  const double fresh_model_s = bench::seconds_per_call([&] {
    auto model = store::graph::read_graph_model(graph);
    if (!model) std::abort();
  });

  const fs::path answer = dir / "answer.json";
  // The text dates from before the facts were added. It is the answer that fresh_encode_s timed,
  // so Python and the encoder write the same data.
  write_text(answer, text);
  double python_s = 0;
  const bool python = python_dumps_seconds(answer, python_s);

  std::printf("\nbest of five rounds, load average at start %.1f\n", load_average());
  std::printf("GET /api/graph through the router, the map unchanged: %.1f ms (goal under 150 ms)\n", request_s * 1e3);
  std::printf("GET /api/graph just after each change to the map: %.1f ms\n", changed_request_s * 1e3);
  std::printf("GET /api/graph just after each fact added (a node line appended): %.1f ms\n", added_request_s * 1e3);
  std::printf("  reading and deriving %.1f ms + writing the JSON %.1f ms (kept with the unchanged map)\n",
              load_s * 1e3, encode_s * 1e3);
  std::printf("  the rest afresh: reading and deriving %.1f ms + writing the JSON %.1f ms; the map model alone %.1f ms\n",
              fresh_load_s * 1e3, fresh_encode_s * 1e3, fresh_model_s * 1e3);
  std::printf("heap held at the answer's end: %.1f MB (the view %.1f MB + the text %.1f MB; goal under 200 MB)\n",
              heap_answer / 1e6, heap_view / 1e6, (heap_answer - heap_view) / 1e6);
  std::printf("heap the keep holds between requests (the chats' shares and the model-only text): about %.1f MB\n",
              heap_keep / 1e6);
  if (python) {
    // Python's time over ours: 300 ms beside 120 ms prints 2.50x, and a figure below 1 would mean
    // that Python was faster.
    std::printf("writing afresh %.1f ms beside Python's json.dumps %.1f ms: %.2fx (goal 2x)\n", fresh_encode_s * 1e3,
                python_s * 1e3, python_s / fresh_encode_s);
  } else {
    std::printf("python3 did not run: no reference for the writing\n");
  }
  fs::remove_all(dir);
  return 0;
}
