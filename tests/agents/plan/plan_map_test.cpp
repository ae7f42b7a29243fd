/*
 * Pins what the plan-map parser accepts and the exact texts it refuses with. Tables pair a map
 * with the nodes and edges, or with the full list of errors, that parse_plan_mermaid must return;
 * the small builders spell out each message once, so the tables need only line numbers and ids.
 * The last test calls the pieces directly: header check, slug check, segment reader and node
 * merge. The tests share nothing but constants, so they may run in any order.
 */
#include "agents/plan/mermaid/plan_map.h"

#include <gtest/gtest.h>

namespace corvanel::agents::plan {
namespace {

using Texts = std::vector<std::string>;

// The em dash as UTF-8 bytes. Constants built from it have to be defined further down, because
// such objects in one file are initialised in order of definition.
const std::string kDash = "\xE2\x80\x94";
// Copied into a std::string so that it can be joined with +. The expected texts follow the shared
// constant, so rewording the help needs no change here.
const std::string kHelp(plan_dialect_help);

// Lines count from 1, blank and comment lines included: for "\n%% c\n a --> b" the line reported
// is 3.
std::string header_error(int line) {
  return "line " + std::to_string(line) +
         ": the first line must be a `graph` or `flowchart` header with a direction (TD, TB, LR, RL or BT), e.g. "
         "`graph TD`";
}
std::string directive_error(int line) {
  return "line " + std::to_string(line) + ": subgraphs, styles and classes are not part of the plan dialect; " + kHelp;
}
std::string endpoint_error(int line) {
  return "line " + std::to_string(line) + ": an edge is missing one of its endpoints; " + kHelp;
}
// The id is quoted as written, with its capitals. A line such as `[Alpha]` has nothing ahead of
// its bracket, so the quotes then enclose an empty id.
std::string id_error(int line, const std::string& id) {
  return "line " + std::to_string(line) + ": `" + id + "` is not a valid node id " + kDash +
         " ids are permanent lowercase slugs: lowercase letters and digits joined by hyphens or underscores (e.g. "
         "`chain-rule`, `le-chatelier`)";
}
std::string title_error(int line, const std::string& id) {
  return "line " + std::to_string(line) + ": could not read the title of `" + id + "`; " + kHelp;
}
// A self-loop is not reported a second time as a cycle: `a --> a` alone gives just this error.
std::string self_loop_error(int line, const std::string& id) {
  return "line " + std::to_string(line) + ": `" + id + " --> " + id + "` is a self-loop " + kDash +
         " a node cannot be its own prerequisite";
}
// This concerns the block as a whole, so it carries no line number.
const std::string kEmpty = "the plan is empty " + kDash + " declare at least one node";

// An expected node as the map parser yields it, without a summary. The title must be spelled out:
// a node left untitled in the map gets its id as title.
PlanNode node(const char* id, const char* title) { return {id, title, std::nullopt}; }

TEST(PlanMapParser, AcceptsTheDialect) {
  struct Case {
    std::string block;
    std::vector<PlanNode> nodes;
    std::vector<PlanEdge> edges;
  };
  // Nodes are expected in order of first mention and edges once per pair: `a -.-> b`, `a ==> b`
  // and `a-->b` add up to the single edge from a to b. Ids such as `class1` or `end-game` merely
  // begin like a directive and must stay nodes.
  const std::vector<Case> cases = {
      {"graph TD\na[Alpha] --> b[Beta] --> c", {node("a", "Alpha"), node("b", "Beta"), node("c", "c")}, {{"a", "b"}, {"b", "c"}}},
      {"flowchart lr\na", {node("a", "a")}, {}},
      {"  Graph   Bt  \r\nx-1_y(Why)\r\n", {node("x-1_y", "Why")}, {}},
      {"\n%% a comment\n\ngraph TD\n%% another\na -.-> b\na ==> b\na-->b\nb --> c", {node("a", "a"), node("b", "b"), node("c", "c")},
       {{"a", "b"}, {"b", "c"}}},
      {"graph LR\na(\"Alpha (part 1)\")\nb[]\nc[\"\"]\nd[ \"x\" ]",
       {node("a", "Alpha (part 1)"), node("b", "b"), node("c", "c"), node("d", "x")}, {}},
      // The first explicit title wins; a later one is dropped.
      {"graph TD\na\na[Alpha]\na[Other]\nb --> a", {node("a", "Alpha"), node("b", "b")}, {{"b", "a"}}},
      {"graph TD\nendocrine[Endocrine system]\nstyle-transfer --> clicker\nclass1\nend-game",
       {node("endocrine", "Endocrine system"), node("style-transfer", "style-transfer"), node("clicker", "clicker"),
        node("class1", "class1"), node("end-game", "end-game")},
       {{"style-transfer", "clicker"}}},
      // A header met again later is passed over.
      {"graph TD\na\ngraph LR\nb", {node("a", "a"), node("b", "b")}, {}},
      {"graph TD\nchain-rule[Chain [rule]] --> le-chatelier(Le Chatelier's (principle))",
       {node("chain-rule", "Chain [rule]"), node("le-chatelier", "Le Chatelier's (principle)")},
       {{"chain-rule", "le-chatelier"}}},
  };
  for (const auto& [block, nodes, edges] : cases) {
    // The version comes from the caller, not from the map; 7 must come back unchanged in the tree.
    auto parsed = parse_plan_mermaid(block, 7);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value()) << block << "\n" << (parsed ? "" : parsed.error().front());
    EXPECT_EQ(parsed->nodes, nodes) << block;
    EXPECT_EQ(parsed->edges, edges) << block;
    EXPECT_EQ(parsed->version, 7u);
  }
}

TEST(PlanMapParser, ReportsEveryProblemOfABlockAtOnce) {
  struct Case {
    std::string block;
    Texts errors;
  };
  // A line that fails the header check is read again as a node line, so `graph TD;` yields a
  // header error and an id error, while `a --> b` yields the header error alone. Lines are cut at
  // the arrows: `a -->|label| b` leaves `|label| b` as the bad id, whereas `---` is no arrow and
  // `a --- b` is blamed whole.
  const std::vector<Case> cases = {
      {"", {kEmpty}},
      {"   \n\n%% only a comment", {kEmpty}},
      {"graph TD", {kEmpty}},
      {"a --> b", {header_error(1)}},
      {"\n%% c\n a --> b", {header_error(3)}},
      {"graph", {header_error(1)}},  // then read as the node `graph`
      {"graph TD;\na", {header_error(1), id_error(1, "graph TD;")}},
      {"graph TD extra\na", {header_error(1), id_error(1, "graph TD extra")}},
      {"graph TD\na --> a", {self_loop_error(2, "a")}},
      {"graph TD\na -->", {endpoint_error(2)}},
      {"graph TD\n--> a", {endpoint_error(2)}},
      {"graph TD\nChain-Rule\nchain--rule\n-a\na_\n[Alpha]\nA --> b",
       {id_error(2, "Chain-Rule"), id_error(3, "chain--rule"), id_error(4, "-a"), id_error(5, "a_"), id_error(6, ""),
        id_error(7, "A")}},
      {"graph TD\n\xC3\xA9t\xC3\xA9", {id_error(2, "\xC3\xA9t\xC3\xA9")}},
      {"graph TD\na[Alpha] extra\na( Alpha ]\nb(x]\nc[", {title_error(2, "a"), title_error(3, "a"), title_error(4, "b"), title_error(5, "c")}},
      {"graph TD\nend\nsubgraph x\nstyle a fill:#f9f\nclassDef k\nclass a k\nlinkStyle 0\nclick a call f()\nSubgraph",
       {directive_error(2), directive_error(3), directive_error(4), directive_error(5), directive_error(6),
        directive_error(7), directive_error(8), directive_error(9)}},
      {"graph TD\na -->|label| b", {id_error(2, "|label| b")}},
      {"graph TD\na --- b", {id_error(2, "a --- b")}},
      {"graph TD\na --> b\nb --> a", {"the map has a cycle (a --> b --> a) " + kDash + " prerequisites must form a DAG"}},
      // Line problems first, in line order; then the cycle of what did parse.
      {"flow TD\na --> B --> b\na --> b\nb --> a\nstyle x\nc --> c",
       {header_error(1), id_error(1, "flow TD"), id_error(2, "B"), directive_error(5), self_loop_error(6, "c"),
        "the map has a cycle (a --> b --> a) " + kDash + " prerequisites must form a DAG"}},
  };
  for (const auto& [block, errors] : cases) {
    auto parsed = parse_plan_mermaid(block, 1);
    ASSERT_FALSE(parsed.has_value()) << block;
    // The lists are compared whole, so a missing, extra or reordered error fails the case.
    EXPECT_EQ(parsed.error(), errors) << block;
  }
}

TEST(PlanMapParser, Pieces) {
  for (const char* header : {"graph TD", "flowchart lr", "GRAPH rl", "graph\tBT", " flowchart  TB "}) {
    EXPECT_TRUE(is_graph_header(header)) << header;
  }
  // Both words are required and nothing may follow the direction, not even a semicolon.
  for (const char* line : {"graph", "graph TD;", "graph TD extra", "graphs TD", "graph DT", ""}) {
    EXPECT_FALSE(is_graph_header(line)) << line;
  }
  // A slug is made of runs of lowercase letters and digits with exactly one hyphen or underscore
  // between them: `a-_b` fails on two separators in a row, `a-` on a separator with nothing after
  // it.
  for (const char* slug : {"a", "chain-rule", "le_chatelier", "a1-2b", "0"}) EXPECT_TRUE(is_plan_node_slug(slug)) << slug;
  for (const char* bad : {"", "-", "a-", "_a", "a--b", "a-_b", "A", "a b", "a.b"}) EXPECT_FALSE(is_plan_node_slug(bad)) << bad;

  std::vector<std::string> errors;
  // Spaces go around the segment, before the bracket and inside it; the empty quotes then count as
  // no title, not as an empty one.
  auto segment = parse_node_segment("  a ( \"\" ) ", 4, errors);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->id, "a");
  EXPECT_EQ(segment->title, std::nullopt);
  segment = parse_node_segment("b[\" spaced \"]", 4, errors);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->title, " spaced ");  // quotes dropped, not trimmed again
  EXPECT_TRUE(errors.empty());

  // `a` enters untitled and `b` as Beta, then Alpha becomes the title of `a`. Other comes too
  // late, and the untitled mention of `b` does not erase Beta. Repeats do not move a node, so the
  // order stays a, b.
  std::vector<PlanNode> nodes;
  merge_plan_node(nodes, "a", std::nullopt);
  merge_plan_node(nodes, "b", std::string("Beta"));
  merge_plan_node(nodes, "a", std::string("Alpha"));
  merge_plan_node(nodes, "a", std::string("Other"));
  merge_plan_node(nodes, "b", std::nullopt);
  EXPECT_EQ(nodes, (std::vector<PlanNode>{node("a", "Alpha"), node("b", "Beta")}));
}

}  // namespace
}  // namespace corvanel::agents::plan
