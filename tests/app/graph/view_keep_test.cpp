// The map view with what it keeps between requests: after every kind of change to what the view
// shows, made through the writers or behind the server's back, the answer over the kept model,
// chats' shares and written pieces is byte for byte the answer of stores that read everything
// afresh.
#include "app/graph/view_records.h"

#include "store/graph/files.h"
#include "store/graph/removal.h"
#include "store/review/document.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::write_file;

// One fixed time for every answer, so that two answers can't differ by the clock. It lies between
// the review item's last review (10 January) and its next due date (20 January).
constexpr std::int64_t kViewNow = 1'768'435'200'000;  // 2026-01-15

// Builds the JSON by joining strings with no escaping, so the arguments must hold no quotes,
// backslashes or control characters. The closing newline matters, as the file has one record to a
// line.
std::string node_line(std::string_view id, std::string_view name, std::string_view chat) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","statement":"About )" +
         std::string(name) + R"(.","aliases":[],"provenance":[{"chatId":")" + std::string(chat) +
         R"(","messageId":"m1"}]})" + "\n";
}

std::string chain_line(std::string_view id, std::string_view premise, std::string_view conclusion,
                       std::string_view relation = "") {
  std::string line = R"({"id":")" + std::string(id) + R"(","premises":[")" + std::string(premise) +
                     R"("],"conclusion":")" + std::string(conclusion) + R"(","provenance":[])";
  // An empty relation leaves the field out altogether instead of writing an empty string.
  if (!relation.empty()) line += R"(,"relation":")" + std::string(relation) + R"(")";
  return line + "}\n";
}

// A chat whose one reply names the facts, with a highlight on "Entropy is" per colour given.
std::string chat_text(std::string_view id, std::string_view title, std::string_view colors) {
  // The highlight's anchor below is fixed to this text: "Entropy is" covers characters 0 to 10 and
  // " a mea" follows it. A different opening needs a different quote, suffix and range.
  const std::string reply = "Entropy is a measure. Heat is energy. Work is done.";
  std::string annotations;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    // One letter makes one highlight: "ke" gives ann_0 in "key" and ann_1 in "exam". Any letter
    // other than k or e becomes "confusing".
    const std::string color = colors[i] == 'k' ? "key" : colors[i] == 'e' ? "exam" : "confusing";
    if (!annotations.empty()) annotations += ",";
    annotations += R"({"id":"ann_)" + std::to_string(i) + R"(","kind":"highlight","color":")" + color +
                   R"(","anchor":{"messageId":"m1","quote":"Entropy is","prefix":"","suffix":" a mea","start":0,"end":10},"createdAt":"2026-01-12T00:00:00.000Z"})";
  }
  return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
         R"(","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-02T00:00:00.000Z","messages":[)"
         R"({"role":"user","id":"u1","content":"Tell me.","timestamp":"2026-01-01T00:00:00.000Z"},)"
         R"({"role":"assistant","id":"m1","content":[{"type":"text","text":")" +
         reply + R"("}]}],"annotations":[)" + annotations + R"(],"version":1})";
}

// The strength goes in unquoted, so it has to be the text of a JSON number, such as "2".
std::string review_text(std::string_view strength_a) {
  return R"({"version":1,"nodes":{"prop_a":{"strength":)" + std::string(strength_a) +
         R"(,"lastReviewed":"2026-01-10T00:00:00.000Z","nextDue":"2026-01-20T00:00:00.000Z","seeded":"new","seededAt":"2026-01-01T00:00:00.000Z","history":[]}},"exams":[]})";
}

// std::to_string writes six decimals, so 1.5 is stored as 1.500000.
std::string positions_text(double x) {
  return R"({"positions":{"prop_a":{"x":)" + std::to_string(x) +
         R"(,"y":2.5}},"layout":"radial-depth-1","updatedAt":"2026-01-10T00:00:00.000Z"})";
}

// A new set of stores over the same folder has nothing left from earlier reads, which is what
// makes its answer the one to compare with.
struct ViewStores {
  explicit ViewStores(const fs::path& data)
      : graph(data), chats(data), review(data / "review.json", store::review::host_zone()) {}
  store::graph::GraphStore graph;
  store::session::ChatStore chats;
  store::review::ReviewStore review;
};

// A refusal becomes text as well, so a kept and a fresh answer can be compared whichever way they
// end. With a null keep the view is made without anything held between requests.
std::string view_answer(ViewStores& stores, GraphViewKeep* keep) {
  auto view = load_graph_view(stores.graph, stores.chats, stores.review, kViewNow, keep);
  return view ? graph_view_text(*view) : "refused: " + view.error().message;
}

class KeptGraphView : public ::testing::Test {
 protected:
  // Three facts in a row: prop_a leads to prop_b and prop_b to prop_c. The first two come from
  // chat c1 and the third from c2, so a change to either chat touches something on the map.
  void SetUp() override {
    write_file(graph_dir / "nodes.jsonl", node_line("prop_a", "Entropy", "c1") + node_line("prop_b", "Heat", "c1") +
                                              node_line("prop_c", "Work", "c2"));
    write_file(graph_dir / "chains.jsonl",
               chain_line("arg_1", "prop_a", "prop_b") + chain_line("arg_2", "prop_b", "prop_c", "supports"));
    write_file(data / "chats" / "c1.json", chat_text("c1", "Thermo", "ke"));
    write_file(data / "chats" / "c2.json", chat_text("c2", "Mechanics", "c"));
    write_file(data / "review.json", review_text("2"));
    write_file(graph_dir / "positions.json", positions_text(1.5));
  }

  // The served stores' answer, twice (the second over what the first kept), against fresh ones.
  void expect_kept_answer_is_fresh(const std::string& what, bool shows = true) {
    SCOPED_TRACE(what);
    // Asked before the fresh stores exist, while the keep still holds what it gathered before the
    // change. This is the answer that would be stale if the change went unnoticed.
    const std::string kept = view_answer(served, keep.get());
    ViewStores fresh(data);
    const std::string expected = view_answer(fresh, nullptr);
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(view_answer(served, keep.get()), expected) << "asked again";
    // Equal answers prove little if the change never reached the view, so the answer also has to
    // differ from the one before. On the first call last is empty and any answer passes.
    if (shows) {
      EXPECT_NE(expected, last) << "the change shows in the answer";
    }
    last = expected;
  }

  // The order of the members matters: data comes from dir, graph_dir from data, and the served
  // stores open on data. They are built before SetUp writes its files, so they start over an empty
  // folder.
  testing::TempDir dir;
  fs::path data = dir.path();
  fs::path graph_dir = data / "graph";
  ViewStores served{data};
  std::shared_ptr<GraphViewKeep> keep = new_graph_view_keep();
  std::string last;
};

TEST_F(KeptGraphView, EveryKindOfChangeGivesTheFreshAnswer) {
  expect_kept_answer_is_fresh("first read");
  // Two equal refusals would satisfy every comparison that follows, so the starting answer has to
  // be a real map.
  ASSERT_EQ(last.find("refused"), std::string::npos) << last;

  struct Change {
    const char* what;
    std::function<void()> make;
    bool shows = true;  // a chain naming a missing fact is left out: the map stays as it was
  };
  const auto nodes_file = graph_dir / "nodes.jsonl";
  const auto chains_file = graph_dir / "chains.jsonl";
  // The changes pile up on one folder, so their order is part of the test. arg_3 needs the prop_d
  // added first, arg_4 waits for prop_e, and a later step finds arg_3 in the file to take it out.
  const Change changes[] = {
      {"a fact added", [&] { ASSERT_TRUE(store::graph::write_node_lines(served.graph, {{.id = "prop_d", .name = "Power", .statement = "Work per time.", .provenance = {{"c2", "m1"}}}})); }},
      {"a fact edited by a later line",
       [&] { ASSERT_TRUE(store::graph::write_node_lines(served.graph, {{.id = "prop_b", .name = "Heat", .statement = "Heat is energy in transit.", .aliases = {"warmth"}, .provenance = {{"c2", "m1"}}}})); }},
      {"a chain added", [&] { ASSERT_TRUE(store::graph::write_chain_lines(served.graph, {{.id = "arg_3", .premises = {"prop_c"}, .conclusion = "prop_d"}})); }},
      {"a chain naming a fact still to come", [&] { ASSERT_TRUE(store::graph::write_chain_lines(served.graph, {{.id = "arg_4", .premises = {"prop_e"}, .conclusion = "prop_a"}})); }, false},
      {"the fact it names added", [&] { ASSERT_TRUE(store::graph::write_node_lines(served.graph, {{.id = "prop_e", .name = "Energy", .statement = "", .provenance = {{"c1", "m1"}}}})); }},
      {"a fact removed", [&] { ASSERT_TRUE(store::graph::remove_graph_nodes(served.graph, "prop_b")); }},
      {"a chain removed behind the server's back",
       [&] {
         // Cuts from the start of the record through its newline, so no blank line is left. The
         // search relies on "id" being the first field of the line.
         auto text = corvanel::testing::read_file(chains_file);
         const std::size_t line = text.find(R"({"id":"arg_3")");
         ASSERT_NE(line, std::string::npos);
         text.erase(line, text.find('\n', line) + 1 - line);
         write_file(chains_file, text);
       }},
      {"a session's highlights", [&] { write_file(data / "chats" / "c1.json", chat_text("c1", "Thermo", "kc")); }},
      {"a session's title", [&] { write_file(data / "chats" / "c2.json", chat_text("c2", "Motion", "c")); }},
      {"a review item", [&] { write_file(data / "review.json", review_text("4")); }},
      {"the layout", [&] { write_file(graph_dir / "positions.json", positions_text(-7.25)); }},
      {"a fact renamed in place, the same size",
       [&] {
         auto text = corvanel::testing::read_file(nodes_file);
         // Both words have 7 characters, so the file's size can't give the change away.
         text.replace(text.find("Entropy"), 7, "Entrop_");
         // Mode "r+b" overwrites the bytes without truncating or replacing the file, so it stays
         // the same file at the same length. What is left to tell the change by is its time or its
         // content.
         std::FILE* file = std::fopen(nodes_file.c_str(), "r+b");
         ASSERT_NE(file, nullptr);
         std::fwrite(text.data(), 1, text.size(), file);
         std::fclose(file);
       }},
      {"a session removed", [&] { fs::remove(data / "chats" / "c2.json"); }},
      {"the chains removed", [&] { fs::remove(chains_file); }},
  };
  for (const Change& change : changes) {
    // An ASSERT inside the change returns from that lambda alone, so the comparison below still
    // runs after a failed change.
    change.make();
    expect_kept_answer_is_fresh(change.what, change.shows);
  }
}

// The files touched, or written again with the bytes they hold: the answer stays the same, over
// the same model object.
TEST_F(KeptGraphView, FilesWrittenAgainWithTheSameBytesKeepTheModel) {
  expect_kept_answer_is_fresh("first read");
  // Held until the end of the test, so the address can't be given to a new model. Equal pointers
  // below therefore mean the same object.
  auto model = store::graph::read_kept_graph_model(served.graph);
  ASSERT_TRUE(model);
  const auto nodes_file = graph_dir / "nodes.jsonl";
  // Moves the time and leaves the content, while the next line writes the whole file again.
  // Neither a new time nor a new write may count as a change by itself.
  fs::last_write_time(nodes_file, fs::file_time_type::clock::now());
  write_file(graph_dir / "chains.jsonl", corvanel::testing::read_file(graph_dir / "chains.jsonl"));
  auto again = store::graph::read_kept_graph_model(served.graph);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), model->get());
  ViewStores fresh(data);
  EXPECT_EQ(view_answer(served, keep.get()), view_answer(fresh, nullptr));
}

// A view still held by an earlier request while the map grows: the next view writes its pieces
// beside the held ones, and the held view still answers what it read.
TEST_F(KeptGraphView, AViewHeldAcrossAChangeStillAnswersWhatItRead) {
  // Kept alive through the changes and the next view, as a slow request would keep it.
  auto held = load_graph_view(served.graph, served.chats, served.review, kViewNow, keep.get());
  ASSERT_TRUE(held);
  // Taken before anything changes. The same view is written out again at the end and has to give
  // this text, though the keep has served a larger map by then.
  const std::string held_text = graph_view_text(*held);
  // The fact goes in before the chain that concludes in it, because a chain naming a missing fact
  // is left off the map.
  ASSERT_TRUE(store::graph::write_node_lines(served.graph, {{.id = "prop_d", .name = "Power", .statement = "P."}}));
  ASSERT_TRUE(store::graph::write_chain_lines(served.graph, {{.id = "arg_3", .premises = {"prop_c"}, .conclusion = "prop_d"}}));
  ViewStores fresh(data);
  EXPECT_EQ(view_answer(served, keep.get()), view_answer(fresh, nullptr));
  EXPECT_EQ(graph_view_text(*held), held_text);
}

// Requests at once beside a writer that appends facts and chains: every answer's kept pieces are
// those of its own model (the answer written without them is the same), and once the writer is
// done the answer is a fresh read's.
TEST_F(KeptGraphView, ConcurrentRequestsBesideAppendsAnswerFromTheirOwnModel) {
  constexpr int kAppends = 12;
  constexpr int kReaders = 3;
  // Readers go on while this is true, so that their reads overlap the appends for as long as there
  // are any.
  std::atomic<bool> writing{true};
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // Captures by reference, which holds because the threads are joined before the counters, the
    // flag or the fixture go away.
    readers.emplace_back([&] {
      // At least a few reads each, and on until the writer is done.
      for (int n = 0; n < 4 || writing.load(); ++n) {
        auto view = load_graph_view(served.graph, served.chats, served.review, kViewNow, keep.get());
        if (!view) {
          // Failures are counted here and checked on the main thread after the join. A refused
          // view counts as a mismatch and not as a read.
          ++mismatches;
          continue;
        }
        // Dropping the pieces from a copy makes the second text come from the model alone, while
        // the view keeps its own. Pieces that belong to another request's model would make the two
        // texts differ.
        GraphView unpieced = *view;
        unpieced.pieces.reset();
        if (graph_view_text(*view) != graph_view_text(unpieced)) ++mismatches;
        ++reads;
      }
    });
  }
  // Each round appends a fact and then a chain from prop_a to it. A reader may load between the
  // two and see the fact without its chain, which is a valid state: each answer is measured
  // against its own model, not against the final one.
  for (int i = 0; i < kAppends; ++i) {
    const std::string id = "prop_n" + std::to_string(i);
    ASSERT_TRUE(store::graph::write_node_lines(
        served.graph, {{.id = id, .name = "New " + std::to_string(i), .statement = "N.", .provenance = {{"c1", "m1"}}}}));
    ASSERT_TRUE(store::graph::write_chain_lines(
        served.graph, {{.id = "arg_n" + std::to_string(i), .premises = {"prop_a"}, .conclusion = id}}));
  }
  // Cleared after the last append, so each reader finishes its round and stops once it has made at
  // least four.
  writing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Three readers with four rounds each make 12 reads at the least. This guards against a pass in
  // which hardly anything was read.
  EXPECT_GE(reads.load(), 4 * kReaders);
  // Made after the join, when nothing writes any more, so both answers describe the same finished
  // files.
  ViewStores fresh(data);
  EXPECT_EQ(view_answer(served, keep.get()), view_answer(fresh, nullptr));
}

}  // namespace
}  // namespace corvanel::app
