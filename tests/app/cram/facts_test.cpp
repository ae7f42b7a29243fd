/*
 * Checks the steps that turn a graph of facts into the input for a cram sheet: reading the
 * request, collecting candidates with their signals, naming the reasons for a pick, and building
 * the chosen facts and the links among them. Three of the tests share the small graph of
 * cram_knowledge, so their counts and orders can be worked out by hand from its four chains.
 * Candidates are computed first and picks then select among them; the picks are written by hand
 * here. The last test covers the title and the usage JSON.
 */
#include "app/cram/facts.h"

#include "store/graph/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace corvanel::app {
namespace {

using ::testing::ElementsAre;
namespace graph = store::graph;
namespace review = store::review;

// Both readers get the same body and are judged separately: a row that refuses the exam still
// expects the default of 10 minutes, and a row that refuses the minutes still expects no exam.
TEST(CramRequest, ExamIdAndMinutes) {
  struct Case {
    const char* body;
    std::optional<std::string> exam;  // "!" : refused
    int minutes;                      // -1: refused
  };
  const Case cases[] = {
      {R"({})", std::nullopt, 10},
      {R"([1, 2])", std::nullopt, 10},
      {R"({"examId": null, "minutes": null})", std::nullopt, 10},
      {R"({"examId": "  ex1 ", "minutes": 5})", "ex1", 5},
      {R"({"examId": "   "})", "!", 10},
      {R"({"examId": 7})", "!", 10},
      {R"({"minutes": 5.0})", std::nullopt, -1},
      {R"({"minutes": "5"})", std::nullopt, -1},
      {R"({"minutes": 7})", std::nullopt, -1},
      {R"({"minutes": -5})", std::nullopt, -1},
      {R"({"minutes": true})", std::nullopt, -1},
  };
  for (const auto& c : cases) {
    const Json body = Json::parse(c.body);
    auto exam = read_exam_id(body);
    // "!" marks a refusal because nullopt is already taken: it means a successful read that found
    // no exam.
    if (c.exam == "!") {
      ASSERT_FALSE(exam) << c.body;
      EXPECT_EQ(exam.error().message, "examId must be a string when given");
      EXPECT_FALSE(exam.error().code);
    } else {
      ASSERT_TRUE(exam) << c.body;
      EXPECT_EQ(*exam, c.exam) << c.body;
    }
    // 5.0 equals 5 in value but is a JSON float, and it is refused just as "5" and true are.
    auto minutes = read_cram_minutes(body);
    if (c.minutes < 0) {
      ASSERT_FALSE(minutes) << c.body;
      EXPECT_EQ(minutes.error().code, "bad_minutes");
      EXPECT_EQ(minutes.error().message, "minutes must be 5 or 10");
    } else {
      ASSERT_TRUE(minutes) << c.body;
      EXPECT_EQ(*minutes, c.minutes) << c.body;
    }
  }
  EXPECT_EQ(cram_fact_limit(5), 15u);
  EXPECT_EQ(cram_fact_limit(10), 30u);
}

graph::GraphNode cram_node(std::string id, std::string name, std::optional<std::string> discipline = std::nullopt,
                           std::string chat = "c1") {
  graph::GraphNode node;
  node.id = id;
  node.name = std::move(name);
  node.statement = "Statement of " + id + ".";
  node.discipline = std::move(discipline);
  // An exam's chat_ids scope is matched against this chat. In cram_knowledge only c differs from
  // the default c1.
  node.provenance.push_back({std::move(chat), "m1"});
  return node;
}

graph::GraphChain cram_chain(std::string id, std::vector<std::string> premises, std::string conclusion,
                             graph::ChainRelation relation = graph::ChainRelation::entails,
                             std::optional<std::string> attribution = std::nullopt) {
  graph::GraphChain chain;
  chain.id = std::move(id);
  chain.premises = std::move(premises);
  chain.conclusion = std::move(conclusion);
  chain.relation = relation;
  chain.attribution = std::move(attribution);
  return chain;
}

ReviewKnowledge cram_knowledge() {
  std::vector<graph::GraphNode> nodes{cram_node("a", "Alpha", "biology"), cram_node("b", "Beta", "made-up-key"),
                                      cram_node("c", "Gamma", std::nullopt, "c2"), cram_node("d", "Delta")};
  // The ids are out of order, so a result sorted by id differs from insertion order. Distinct
  // chains per node: a has 2 (ch1, ch2), b has 3 (ch2, ch3, ch4), c has 2 (ch2, ch4) and d has 2
  // (ch1, ch3).
  std::vector<graph::GraphChain> chains{
      cram_chain("ch2", {"a", "a", "b"}, "c"),
      cram_chain("ch1", {"d"}, "a"),
      cram_chain("ch3", {"b"}, "d", graph::ChainRelation::supports, "Smith"),
      cram_chain("ch4", {"c"}, "b", graph::ChainRelation::contradicts, "Jones"),
  };
  ReviewKnowledge knowledge{std::make_shared<const graph::GraphModel>(graph::build_graph_model(std::move(nodes), std::move(chains))),
                            {}, {}};
  // marks runs parallel to graph->nodes, one entry per index, so it must be sized before marks_of
  // indexes it.
  knowledge.marks.resize(knowledge.graph->nodes.size());
  auto marks_of = [&](std::string_view id) -> store::session::NodeMarks& {
    const auto& nodes = knowledge.graph->nodes;
    // Searching the built model keeps this independent of its node order. An unknown id gives an
    // index equal to the size, and at() throws instead of writing out of range.
    return knowledge.marks.at(static_cast<std::size_t>(std::ranges::find(nodes, id, &graph::GraphNode::id) - nodes.begin()));
  };
  marks_of("a") = {.confusing = 1, .shaky = true};
  marks_of("b") = {.exam = 2};
  marks_of("d") = {.shaky = true};
  return knowledge;
}

TEST(CramCandidates, SignalsOfEveryCoveredNode) {
  const ReviewKnowledge knowledge = cram_knowledge();
  review::ReviewDoc doc;
  doc.nodes["c"].strength = 1;
  const CramCandidates out = cram_candidates(knowledge, doc, nullptr);
  ASSERT_EQ(out.candidates.size(), 4u);
  const auto& a = out.candidates[0];
  EXPECT_EQ(a.link_count, 2u);  // premise twice in ch2 counts once, conclusion of ch1
  EXPECT_TRUE(a.confusing);
  EXPECT_TRUE(a.chain_conclusion);
  EXPECT_EQ(a.strength, 2);  // no review item
  // The second argument matches the number in a CramPick: 4 adds "premise of a chosen conclusion",
  // 2 and 3 do not. Two links are already enough for "central: many links".
  EXPECT_THAT(cram_reasons(a, 2), ElementsAre("confusing", "conclusion of a chain", "central: many links"));
  const auto& b = out.candidates[1];
  EXPECT_TRUE(b.exam_important);
  EXPECT_FALSE(b.chain_conclusion);  // only the conclusion of a contradiction
  EXPECT_EQ(b.link_count, 3u);
  EXPECT_EQ(out.candidates[2].strength, 1);
  EXPECT_THAT(cram_reasons(out.candidates[2], 4),
              ElementsAre("weak in review", "conclusion of a chain", "central: many links",
                          "premise of a chosen conclusion"));
  // d is concluded only by ch3, a support and not an entailment, so "conclusion of a chain" is
  // absent.
  EXPECT_THAT(cram_reasons(out.candidates[3], 3), ElementsAre("shaky", "central: many links"));
  // Only the entailments, by chain id.
  ASSERT_EQ(out.chains.size(), 2u);
  EXPECT_EQ(out.chains[0].conclusion, "a");
  EXPECT_EQ(out.chains[1].conclusion, "c");
}

TEST(CramCandidates, AnExamKeepsItsScope) {
  const ReviewKnowledge knowledge = cram_knowledge();
  review::ExamGoal exam;
  exam.id = "ex";
  // The two scopes form a union: a comes in by its discipline, c by its chat although it has no
  // discipline. b and d match neither.
  exam.scope.disciplines = {"biology"};
  exam.scope.chat_ids = {"c2"};
  const CramCandidates out = cram_candidates(knowledge, review::ReviewDoc{}, &exam);
  std::vector<std::string> ids;
  for (const auto& candidate : out.candidates) ids.push_back(candidate.id);
  EXPECT_THAT(ids, ElementsAre("a", "c"));
}

TEST(CramInputs, FactsAndTheLinksAmongThem) {
  const ReviewKnowledge knowledge = cram_knowledge();
  const CramCandidates out = cram_candidates(knowledge, review::ReviewDoc{}, nullptr);
  // Facts follow pick order, not graph order, and a pick without a candidate is skipped: these
  // four picks give the three facts b, c, a.
  const std::vector<store::CramPick> picks{{"b", 1}, {"c", 3}, {"gone", 3}, {"a", 4}};
  review::ExamGoal exam;
  exam.name = "Final";
  exam.date = "2026-06-01";
  const auto input = build_cram_input(knowledge, out.candidates, picks, &exam, 5);
  ASSERT_EQ(input.facts.size(), 3u);
  EXPECT_EQ(input.facts[0].id, "b");
  EXPECT_EQ(input.facts[0].discipline, "made-up-key");  // unknown keys pass through
  EXPECT_EQ(input.facts[2].discipline, "Biology");
  EXPECT_EQ(input.facts[2].statement, "Statement of a.");
  EXPECT_EQ(input.facts[2].reasons.back(), "premise of a chosen conclusion");
  // ch1 (premise d not picked) and ch3 (d) stay out; the contradiction keeps its attribution.
  ASSERT_EQ(input.links.size(), 2u);
  // Premises are passed on as stored, so the repeated a stays here although link_count counts it
  // once.
  EXPECT_EQ(input.links[0], (agents::cram::CramLink{{"a", "a", "b"}, "c", "entails", std::nullopt}));
  EXPECT_EQ(input.links[1], (agents::cram::CramLink{{"c"}, "b", "contradicts", "Jones"}));
  EXPECT_EQ(input.exam, (agents::cram::CramExamLine{"Final", "2026-06-01"}));
  EXPECT_EQ(input.minutes, 5);
}

TEST(CramTitleAndUsage, TitleAndUsageShapes) {
  review::ExamGoal exam;
  exam.name = "Organic chemistry";
  const review::FixedOffsetZone santiago(-3 * 3'600'000);
  // 2026-03-01T01:30Z is still Feb 28 three hours west of UTC.
  const std::int64_t at = 1'772'328'600'000;
  EXPECT_EQ(cram_sheet_title(&exam, at, santiago), "Cram sheet — Organic chemistry");
  // Without an exam the title falls back to the date in the given zone, 22:30 on Feb 28; in UTC it
  // would already be Mar 1.
  EXPECT_EQ(cram_sheet_title(nullptr, at, santiago), "Cram sheet — Feb 28");
  // An unknown cost is written as null, not left out. The fourth number does not appear in the
  // JSON.
  EXPECT_EQ(cram_usage_json({12, 5, std::nullopt, 1}).dump(), R"({"inputTokens":12,"outputTokens":5,"costUsd":null})");
  EXPECT_EQ(cram_usage_json({1, 2, 0.25, 2}).dump(), R"({"inputTokens":1,"outputTokens":2,"costUsd":0.25})");
}

}  // namespace
}  // namespace corvanel::app
