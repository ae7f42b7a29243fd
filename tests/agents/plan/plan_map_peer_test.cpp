// The plan-map dialect against Mermaid's own flowchart parser (tests/peers/plan_map_peer.mjs
// over the pinned `mermaid` package): every map of the corpus that our parser accepts is
// accepted by Mermaid too, with the same nodes, titles and edges. The dialect's deliberate
// leniencies, which Mermaid refuses, are pinned separately.
#include "agents/plan/mermaid/plan_map.h"

#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

namespace corvanel::agents::plan {
namespace {

// Mermaid's verdict on each map, in order.
std::optional<Json> mermaid_verdicts(const std::vector<std::string>& maps) {
  Json input = Json::array();
  for (const auto& map : maps) input.push_back(map);
  std::string failure;
  auto verdicts = corvanel::testing::run_node_peer("plan_map_peer.mjs", input, &failure);
  if (verdicts && verdicts->is_array() && verdicts->size() == maps.size()) return verdicts;
  ADD_FAILURE() << "the mermaid peer said: " << (verdicts ? verdicts->dump() : failure);
  return std::nullopt;
}

// Maps in the dialect's plain forms, built from a fixed seed: headers of both keywords and
// every direction, node lines of every title form, chains with all three arrows (with and
// without spaces), comments, blank lines, CRLF breaks and indentation. Edges only run from an
// earlier node to a later one, so every map is a DAG; no node gets two different titles.
std::vector<std::string> generated_maps(std::size_t count) {
  std::mt19937 random(20261217);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::vector<std::string> headers = {"graph", "flowchart"};
  const std::vector<std::string> directions = {"TD", "TB", "LR", "RL", "BT"};
  const std::vector<std::string> arrows = {" --> ", " ==> ", " -.-> ", "-->", "==>", "-.->"};
  const std::vector<std::string> starts = {"a", "b", "k", "m", "n", "p", "q", "r", "t", "u", "w", "y", "z"};
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::vector<std::string> words = {"Chain", "rule", "Le", "Chatelier's", "principle", "of", "the", "Newton",
                                          "2nd", "law:", "why?", "a/b", "ratio.", "\xC3\xA9t\xC3\xA9", "x-ray", "energy,"};
  std::vector<std::string> maps;
  for (std::size_t m = 0; m < count; ++m) {
    const std::size_t size = 1 + pick(8);
    std::vector<std::string> ids;
    std::set<std::string> used;
    while (ids.size() < size) {
      std::string id = starts[pick(starts.size())];
      for (std::size_t n = pick(6); n > 0; --n) id += letters[pick(letters.size())];
      if (pick(3) == 0) id += std::string(1, "-_"[pick(2)]) + letters[pick(26)] + letters[pick(letters.size())];
      if (used.insert(id).second) ids.push_back(id);
    }
    std::vector<bool> titled(size, false);
    auto reference = [&](std::size_t index) {
      std::string text = ids[index];
      if (titled[index] || pick(2) == 0) return text;
      titled[index] = true;
      std::string title;
      for (std::size_t n = 1 + pick(4); n > 0; --n) title += (title.empty() ? "" : " ") + words[pick(words.size())];
      switch (pick(3)) {
        case 0: return text + "[" + title + "]";
        case 1: return text + "(" + title + ")";
        default: return text + "(\"" + title + " (" + std::to_string(index) + ")\")";
      }
    };
    const std::string newline = pick(4) == 0 ? "\r\n" : "\n";
    std::string map;
    if (pick(3) == 0) map += newline + "%% the plan" + newline;
    map += (pick(4) == 0 ? "  " : "") + headers[pick(2)] + " " + directions[pick(5)] + newline;
    for (std::size_t i = 0; i < size; ++i) {
      if (pick(5) == 0) map += newline;
      if (pick(6) == 0) map += "%% step " + std::to_string(i) + newline;
      map += pick(4) == 0 ? "    " : "";
      if (i + 1 == size || pick(3) == 0) {
        map += reference(i);
      } else {
        std::size_t at = i;
        map += reference(at);
        for (std::size_t links = 1 + pick(3); links > 0 && at + 1 < size; --links) {
          at = at + 1 + pick(size - at - 1);
          map += arrows[pick(arrows.size())] + reference(at);
        }
      }
      map += newline;
    }
    maps.push_back(std::move(map));
  }
  return maps;
}

Json our_reading(const PlanTree& tree) {
  Json nodes = Json::array();
  for (const auto& node : tree.nodes) nodes.push_back(Json::array({node.id, node.title}));
  Json edges = Json::array();
  for (const auto& edge : tree.edges) edges.push_back(Json::array({edge.from, edge.to}));
  return Json{{"nodes", nodes}, {"edges", edges}};
}

// Mermaid keeps a repeated edge; the dialect keeps one of each pair.
Json mermaid_reading(const Json& verdict) {
  Json edges = Json::array();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& edge : verdict["edges"]) {
    if (seen.emplace(edge[0].get<std::string>(), edge[1].get<std::string>()).second) edges.push_back(edge);
  }
  return Json{{"nodes", verdict["nodes"]}, {"edges", edges}};
}

class PlanMapPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvanel::testing::node_peers_installed()) {
      CORVANEL_SKIP_UNLESS_CI("tests/peers/node_modules missing (scripts/deps installs it)");
    }
  }
};

TEST_F(PlanMapPeer, EveryAcceptedMapReadsTheSameInMermaid) {
  std::vector<std::string> maps = {
      "graph TD\na[Alpha] --> b[Beta] --> c",
      "flowchart LR\n%% comment\n\nchain-rule[Chain rule] -.-> le-chatelier(\"Le Chatelier (1884)\")\nx1_y2 ==> chain-rule",
      "graph BT\r\na-->b\r\na --> b\r\nb -.-> c\r\n",
      "graph RL\nendocrine[Endocrine system] --> clicker\nclass1 --> end_x\nsubgraphs\nstyle1",
      "graph TB\na[ Alpha ] --> b( Beta )\nb --> c[\"Gamma\"]\nc --> d[a;b & c]\nd --> e[x: y?]",
      "graph TD\na\na[Alpha]\nb --> a",
      "graph TD\na --> o\na --> x\noa --> xb\n1a --> 2b\n0",
  };
  for (auto& map : generated_maps(300)) maps.push_back(std::move(map));

  for (const auto& map : maps) {
    auto parsed = parse_plan_mermaid(map, 1);
    ASSERT_TRUE(parsed) << map << "\n" << parsed.error().front();
  }
  auto verdicts = mermaid_verdicts(maps);
  ASSERT_TRUE(verdicts);
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Json& verdict = (*verdicts)[i];
    ASSERT_TRUE(verdict["ok"].get<bool>()) << maps[i] << "\nmermaid: " << verdict["error"];
    EXPECT_EQ(our_reading(*parse_plan_mermaid(maps[i], 1)), mermaid_reading(verdict)) << maps[i];
  }
}

// Forms the dialect accepts on purpose (so that a slip of letter case or an empty title costs
// the agent no retry) although Mermaid refuses them. Should Mermaid come to accept one, it
// belongs in the test above.
TEST_F(PlanMapPeer, TheDialectsLeniencies) {
  const std::vector<std::string> maps = {
      "graph td\na",                      // directions in any letter case
      "Graph TD\na",                      // the keyword in any letter case
      "graph TD\na[]",                    // an empty title means the id
      "graph TD\na[\"\"]",
      "graph TD\na [Alpha]",              // space between id and bracket
      "graph TD\na[Chain [rule]]",        // brackets inside the title
      "graph TD\na(Le Chatelier's (principle))",
      "graph TD\na[x \"y\" z]",
      "graph TD\na[a|b]",
      "graph TD\nstyle-transfer --> b",   // ids that begin with a Mermaid keyword
      "graph TD\nend-game",
      "graph TD\ngraph-theory",
      "graph TD\nhref",
      "graph TD\no-->a",                  // `o--` and `x--` open Mermaid's circle and cross edges
      "graph TD\nx-->a",
      "graph TD\na\ngraph LR\nb",         // a repeated header is passed over
  };
  for (const auto& map : maps) EXPECT_TRUE(parse_plan_mermaid(map, 1)) << map;
  auto verdicts = mermaid_verdicts(maps);
  ASSERT_TRUE(verdicts);
  for (std::size_t i = 0; i < maps.size(); ++i) EXPECT_FALSE((*verdicts)[i]["ok"].get<bool>()) << maps[i];
}

}  // namespace
}  // namespace corvanel::agents::plan
