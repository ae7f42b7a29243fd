// The map model kept between reads: every change to the files it came from is seen, however
// soon after the read it comes, and what is kept is what a fresh read builds.
#include "store/graph/model.h"
#include "store/graph/store.h"

#include "support/files.h"
#include "support/graph_model_summary.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::store::graph {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::model_summary;
using corvanel::testing::write_file;

constexpr std::string_view kKeptNodes =
    R"({"id":"A","name":"Alpha","statement":"","provenance":[{"chatId":"c1","messageId":"m1"}]})"
    "\n"
    R"({"id":"B","name":"Beta","statement":"","provenance":[]})"
    "\n";
constexpr std::string_view kKeptChains = R"({"id":"ch1","premises":["A"],"conclusion":"B","provenance":[]})"
                                         "\n";

void write_kept_graph(const fs::path& data) {
  write_file(data / "graph" / "nodes.jsonl", kKeptNodes);
  write_file(data / "graph" / "chains.jsonl", kKeptChains);
}

std::string fresh_summary(const GraphStore& store, GraphModelUse use = GraphModelUse::whole) {
  auto model = read_graph_model(store, use);
  return model ? model_summary(*model) : "refused: " + model.error().reason();
}

std::string kept_summary(const GraphStore& store, GraphModelUse use = GraphModelUse::whole) {
  auto model = read_kept_graph_model(store, use);
  return model ? model_summary(**model) : "refused: " + model.error().reason();
}

constexpr GraphModelUse kKeptUses[] = {GraphModelUse::whole, GraphModelUse::propositions};
const char* use_name(GraphModelUse use) { return use == GraphModelUse::whole ? "whole" : "propositions"; }

// A file system's clock ticks coarsely: a file written just now may be written again with the
// same times, so nothing read that soon is kept. Same size, same second, and still seen.
TEST(KeptGraphModel, AFileRewrittenWithinTheSameSecondIsSeen) {
  for (const GraphModelUse use : kKeptUses) {
    SCOPED_TRACE(use_name(use));
    testing::TempDir dir;
    write_kept_graph(dir.path());
    GraphStore store(dir.path());
    EXPECT_EQ(kept_summary(store, use), fresh_summary(store, use));
    std::string renamed(kKeptNodes);
    renamed.replace(renamed.find("Alpha"), 5, "Gamma");
    write_file(dir.path() / "graph" / "nodes.jsonl", renamed);
    const std::string answer = kept_summary(store, use);
    EXPECT_NE(answer.find("A=Gamma"), std::string::npos) << answer;
    EXPECT_EQ(answer, fresh_summary(store, use));
  }
}

// Folders whose files settled before the first read: the model is kept (read once, answered
// again as the same object), and each kind of change afterwards gives the new map.
TEST(KeptGraphModel, EveryChangeToASettledFolderIsSeen) {
  const fs::path graph_dir = "graph";
  struct Case {
    const char* name;
    std::function<void(const fs::path& graph)> change;
  };
  const std::string same_size_nodes = [] {
    std::string text(kKeptNodes);
    text.replace(text.find("Beta"), 4, "Bet_");
    return text;
  }();
  const Case cases[] = {
      {"rewritten in place, same size",
       [&](const fs::path& graph) {
         std::FILE* file = std::fopen((graph / "nodes.jsonl").c_str(), "r+b");
         ASSERT_NE(file, nullptr);
         std::fwrite(same_size_nodes.data(), 1, same_size_nodes.size(), file);
         std::fclose(file);
       }},
      {"replaced by a renamed file of the same size",
       [&](const fs::path& graph) {
         write_file(graph / "nodes.jsonl.new", same_size_nodes);
         fs::rename(graph / "nodes.jsonl.new", graph / "nodes.jsonl");
       }},
      {"appended to",
       [](const fs::path& graph) {
         write_file(graph / "chains.jsonl",
                    std::string(kKeptChains) + R"({"id":"ch2","premises":["B"],"conclusion":"A","provenance":[]})" "\n");
       }},
      {"removed", [](const fs::path& graph) { fs::remove(graph / "chains.jsonl"); }},
      {"of a newer format", [](const fs::path& graph) { write_file(graph / "format.json", R"({"version":2})"); }},
  };
  std::vector<testing::TempDir> dirs(std::size(cases) * std::size(kKeptUses));
  for (const testing::TempDir& dir : dirs) write_kept_graph(dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // past the clock's coarsest tick

  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const Case& test = cases[i % std::size(cases)];
    const GraphModelUse use = kKeptUses[i / std::size(cases)];
    SCOPED_TRACE(std::string(test.name) + ", " + use_name(use));
    GraphStore store(dirs[i].path());
    auto first = read_kept_graph_model(store, use);
    auto again = read_kept_graph_model(store, use);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get()) << "an unchanged settled folder is not read again";
    const std::string before = model_summary(**first);
    EXPECT_EQ(before, fresh_summary(store, use));

    test.change(dirs[i].path() / graph_dir);
    const std::string after = kept_summary(store, use);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, fresh_summary(store, use));
  }
}

// A file touched or written again with the bytes it holds, whether its stamp could be trusted
// or not: the texts are compared, and the model kept is answered again as the same object;
// a text that differs gives the fresh model.
TEST(KeptGraphModel, TheSameTextsKeepTheSameModelObject) {
  for (const GraphModelUse use : kKeptUses) {
    SCOPED_TRACE(use_name(use));
    testing::TempDir dir;
    write_kept_graph(dir.path());
    GraphStore store(dir.path());
    auto first = read_kept_graph_model(store, use);
    ASSERT_TRUE(first);
    const fs::path graph = dir.path() / "graph";
    fs::last_write_time(graph / "nodes.jsonl", fs::file_time_type::clock::now() + std::chrono::seconds(3));
    write_file(graph / "chains.jsonl", kKeptChains);
    auto again = read_kept_graph_model(store, use);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());
    EXPECT_EQ(model_summary(**again), fresh_summary(store, use));

    write_file(graph / "chains.jsonl", std::string(kKeptChains) +
                                           R"({"id":"ch2","premises":["B"],"conclusion":"A","provenance":[]})" "\n");
    auto changed = read_kept_graph_model(store, use);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->get(), first->get());
    EXPECT_EQ(model_summary(**changed), fresh_summary(store, use));
    EXPECT_NE(model_summary(**changed), model_summary(**first));
  }
}

// Lines appended to the node and chain files, as the writers append them (one at a time, or
// several at once; torn lines among them): only what was appended is parsed, and the model is
// the one a fresh read builds.
TEST(KeptGraphModel, AppendedLinesGiveTheFreshModel) {
  const std::vector<std::pair<std::string_view, std::string>> appends = {
      {"nodes.jsonl", R"({"id":"C","name":"Gamma","statement":"G.","aliases":["g"],"provenance":[{"chatId":"c2","messageId":"m1"}],"discipline":"physics"})" "\n"},
      {"nodes.jsonl", R"({"id":"A","name":"Alpha again","statement":"A said again.","aliases":["alpha","g"],"provenance":[{"chatId":"c3","messageId":"m2"},{"chatId":"c1","messageId":"m1"}],"discipline":"no such"})" "\n"},
      {"chains.jsonl", R"({"id":"ch2","premises":["B","C"],"conclusion":"A","provenance":[{"chatId":"c1","messageId":"m1"}]})" "\n"},
      {"chains.jsonl", R"({"id":"ch3","premises":["C","B","C"],"conclusion":"A","provenance":[{"chatId":"c2","messageId":"m2"}],"topic":"loops"})" "\n"},
      {"chains.jsonl", R"({"id":"ch4","premises":["A"],"conclusion":"C","relation":"contradicts","provenance":[]})" "\n"
                       R"({"id":"ch5","premises":[],"conclusion":"C","provenance":[]})" "\n"
                       R"({"id":"ch6","premises":["A"],"conclusion":"B","provenance":[],"attribution":"later"})" "\n"},
      {"chains.jsonl", R"({"id":"ch7","premises":["D"],"conclusion":"A","provenance":[]})" "\n"},
      {"nodes.jsonl", R"({"id":"E","name":"Epsilon","statement":"","provenance":[]})" "\n"},
      {"nodes.jsonl", R"({"id":"D","name":"Delta","statement":"","provenance":[]})" "\n"},
      {"chains.jsonl", R"({"id":"ch8","premises":["A"],"conclusion":"E","provenance":[]})" "\n{\"id\":\"torn"},
      {"chains.jsonl", "\n" R"({"id":"ch9","premises":["E"],"conclusion":"D","provenance":[]})" "\n"},
      {"coverage.jsonl", R"({"chatId":"c1","messageId":"m1"})" "\n"},
  };
  testing::TempDir dir;
  const fs::path graph = dir.path() / "graph";
  write_kept_graph(dir.path());
  GraphStore store(dir.path());
  ASSERT_EQ(kept_summary(store), fresh_summary(store));
  for (const auto& [file, lines] : appends) {
    SCOPED_TRACE(std::string(file) + " += " + lines);
    write_file(graph / file, corvanel::testing::read_file(graph / file) + lines);
    const std::string expected = fresh_summary(store);
    EXPECT_EQ(kept_summary(store), expected);
    EXPECT_EQ(kept_summary(store, GraphModelUse::propositions), expected) << "the whole model kept serves them";
    EXPECT_EQ(kept_summary(store), expected) << "after the propositions' read";
  }
  EXPECT_NE(fresh_summary(store).find("ch9("), std::string::npos) << fresh_summary(store);
}

// One model is kept for both uses: the whole one serves the propositions' users as well, while
// a propositions model (no chains) never stands in for the whole map.
TEST(KeptGraphModel, TheWholeModelServesThePropositionsButNotTheOtherWayRound) {
  testing::TempDir dir;
  write_kept_graph(dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // settled: reads are kept
  GraphStore store(dir.path());

  auto propositions = read_kept_graph_model(store, GraphModelUse::propositions);
  ASSERT_TRUE(propositions);
  EXPECT_TRUE((*propositions)->chains.empty());
  EXPECT_EQ(current_kept_graph_model(store), nullptr) << "the kept propositions are not the whole map";
  auto whole = read_kept_graph_model(store);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)->chains.size(), 1u);
  EXPECT_EQ(model_summary(**whole), fresh_summary(store));

  auto shared = read_kept_graph_model(store, GraphModelUse::propositions);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get(), whole->get());
  EXPECT_EQ(current_kept_graph_model(store), *whole);
}

}  // namespace
}  // namespace corvanel::store::graph
