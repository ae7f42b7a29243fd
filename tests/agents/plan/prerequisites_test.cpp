#include "agents/plan/prerequisites.h"
#include "agents/plan/progress.h"
#include "agents/plan/turn_tool_context.h"
#include "agents/tools/question_tools.h"
#include "agents/tools/run_tool.h"

#include "base/json_record.h"

#include <gtest/gtest.h>

namespace corvanel::agents::plan {
namespace {

using Texts = std::vector<std::string>;

std::vector<PlanNode> nodes_of(std::initializer_list<const char*> ids) {
  std::vector<PlanNode> nodes;
  for (const char* id : ids) nodes.push_back({id, id, std::nullopt});
  return nodes;
}

const std::string kEmDash = "\xE2\x80\x94";

std::string cycle_text(const std::string& path) {
  return "the map has a cycle (" + path + ") " + kEmDash + " prerequisites must form a DAG";
}

TEST(PlanPrerequisites, ReportsEveryProblemInItsOrderWithTheExactTexts) {
  struct Case {
    std::vector<PlanNode> nodes;
    std::vector<PlanEdge> edges;
    Texts problems;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {nodes_of({"a", "b", "c"}), {{"a", "b"}, {"b", "c"}, {"a", "c"}}, {}},
      {nodes_of({"a", "a", "b"}), {{"a", "b"}}, {"duplicate node id `a`"}},
      {nodes_of({"a", "a", "a"}), {}, {"duplicate node id `a`", "duplicate node id `a`"}},
      {nodes_of({"a", "b"}),
       {{"a", "a"}, {"a", "c"}},
       {"`a` cannot be its own prerequisite (self-loop)",
        "edge `a --> c` references `c`, which is not a declared node", cycle_text("a --> a")}},
      {{},
       {{"x", "y"}},
       {"edge `x --> y` references `x`, which is not a declared node",
        "edge `x --> y` references `y`, which is not a declared node"}},
      // A self-loop on an undeclared id: its self-loop text and both endpoint texts; the loop
      // is never reached from a declared node, so no cycle.
      {nodes_of({"a"}),
       {{"z", "z"}},
       {"`z` cannot be its own prerequisite (self-loop)", "edge `z --> z` references `z`, which is not a declared node",
        "edge `z --> z` references `z`, which is not a declared node"}},
      {nodes_of({"a", "b", "c"}), {{"a", "b"}, {"b", "c"}, {"c", "a"}}, {cycle_text("a --> b --> c --> a")}},
      {nodes_of({"a", "b"}), {{"b", "a"}, {"a", "b"}}, {cycle_text("a --> b --> a")}},
      // Two cycles: the one reached first from the nodes in order.
      {nodes_of({"p", "q", "a", "b"}), {{"a", "b"}, {"b", "a"}, {"p", "q"}, {"q", "p"}}, {cycle_text("p --> q --> p")}},
      // The cycle starts at the successor that closes it, not at the search's root.
      {nodes_of({"r", "a", "b"}), {{"r", "a"}, {"a", "b"}, {"b", "a"}}, {cycle_text("a --> b --> a")}},
      // A finished node is not a cycle: the diamond r -> a, r -> b, a -> c, b -> c.
      {nodes_of({"r", "a", "b", "c"}), {{"r", "a"}, {"r", "b"}, {"a", "c"}, {"b", "c"}}, {}},
      // An undeclared id reached through an edge is searched on.
      {nodes_of({"a", "b"}),
       {{"a", "u"}, {"u", "a"}},
       {"edge `a --> u` references `u`, which is not a declared node",
        "edge `u --> a` references `u`, which is not a declared node", cycle_text("a --> u --> a")}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(check_plan_prerequisites(cases[i].nodes, cases[i].edges), cases[i].problems) << "case " << i;
  }
}

TEST(PlanPrerequisites, ALongChainIsSearchedWithoutRecursion) {
  std::vector<PlanNode> nodes;
  std::vector<PlanEdge> edges;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    nodes.push_back({"n" + std::to_string(i), "N", std::nullopt});
    if (i > 0) edges.push_back({"n" + std::to_string(i - 1), "n" + std::to_string(i)});
  }
  EXPECT_TRUE(check_plan_prerequisites(nodes, edges).empty());
  edges.push_back({"n" + std::to_string(n - 1), "n" + std::to_string(n - 3)});
  auto problems = check_plan_prerequisites(nodes, edges);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], cycle_text("n19997 --> n19998 --> n19999 --> n19997"));
}

store::session::SessionRecord session_from(std::string_view messages_json) {
  auto record = base::read_json<store::session::SessionRecord>(R"({"id":"c1","messages":)" + std::string(messages_json) + "}");
  EXPECT_TRUE(record.has_value());
  return record ? std::move(*record) : store::session::SessionRecord{};
}

std::string check_step(std::string_view tool, std::string_view node, std::string_view extra = "") {
  return R"({"role":"assistant","id":"m","content":[{"type":"toolCall","id":"t","name":")" + std::string(tool) +
         R"(","arguments":{"nodeId":)" + std::string(node) + "}}]" + std::string(extra) + "}";
}

TEST(PlanProgressRule, FollowsTheTagsOfValidChecksOnDeclaredNodes) {
  const PlanTree plan{nodes_of({"a", "b", "c"}), {{"a", "b"}}, 1};
  struct Case {
    std::vector<std::string> messages;
    PlanProgress progress;
  };
  const std::vector<Case> cases = {
      {{}, {{}, std::nullopt}},
      {{check_step("quiz", R"("a")"), check_step("explain", R"("a")"), check_step("open_response", R"("b")"),
        check_step("quiz", R"("zz")"), check_step("quiz", R"("a")")},
       {{"a", "b"}, "a"}},
      // Failed steps, the probing tools, an empty or non-text id and other messages do not count.
      {{check_step("quiz", R"("a")"), check_step("quiz", R"("b")", R"(,"stopReason":"aborted")"),
        check_step("quiz", R"("b")", R"(,"stopReason":"error")"), check_step("quiz", R"("b")", R"(,"errorMessage":"x")"),
        check_step("probe", R"("b")"), check_step("recall", R"("b")"), check_step("quiz", R"("")"),
        check_step("quiz", "7"), check_step("Quiz", R"("b")"), R"({"role":"user","id":"u","content":"b"})",
        R"({"kind":"raw","nodeId":"b"})"},
       {{}, "a"}},
      {{check_step("quiz", R"("b")", R"(,"stopReason":"toolUse")")}, {{}, "b"}},
      // A run on one node counts once even when an undeclared id sits inside it.
      {{check_step("quiz", R"("a")"), check_step("quiz", R"("zz")"), check_step("quiz", R"("a")"),
        check_step("quiz", R"("b")")},
       {{"a"}, "b"}},
      // White space around the id goes, as the check tools' own test of the tag drops it.
      {{check_step("quiz", R"(" a")")}, {{}, "a"}},
      {{check_step("quiz", R"(" ")")}, {{}, std::nullopt}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string json = "[";
    for (std::size_t m = 0; m < cases[i].messages.size(); ++m) json += (m > 0 ? "," : "") + cases[i].messages[m];
    json += "]";
    EXPECT_EQ(plan_progress(session_from(json), plan), cases[i].progress) << "case " << i;
  }

  auto session = session_from("[" + check_step("quiz", R"("a")") + "]");
  EXPECT_EQ(plan_progress(session, PlanTree{}), (PlanProgress{{}, std::nullopt}));
}

TEST(PlanProgressRule, ATagTheCheckToolsAcceptWithWhiteSpaceAroundItsIdMovesTheLesson) {
  // The node-tagged check tools trim `nodeId` before testing it against the plan, so a tag
  // written " b " is accepted as naming node b; the lesson's position must then follow it.
  const PlanTree plan{nodes_of({"a", "b"}), {{"a", "b"}}, 1};
  auto context = std::make_shared<TurnToolContext>(TurnToolState{.plan = plan});
  auto quiz = agents::tools::new_quiz_tool(context);
  const Json arguments = Json::parse(
      R"({"type":"check","nodeId":" b ","question":"Q","options":[{"label":"A"},{"label":"B"}],)"
      R"("explanation":"E","correctAnswer":"A"})");
  ASSERT_FALSE(agents::tools::testing::run_tool(*quiz, arguments).is_error) << "the tag is accepted";

  const auto session = session_from("[" + check_step("quiz", R"("a")") + "," + check_step("quiz", R"(" b ")") + "," +
                                    check_step("open_response", "\"\\tb\"") + "]");
  EXPECT_EQ(plan_progress(session, plan), (PlanProgress{{"a"}, "b"}));
  EXPECT_EQ(plan_node_status(plan_progress(session, plan), "b"), PlanNodeStatus::current);
}

TEST(PlanProgressRule, StatusPutsCurrentBeforeVisited) {
  const PlanProgress progress{{"a", "b"}, "a"};
  EXPECT_EQ(plan_node_status(progress, "a"), PlanNodeStatus::current);
  EXPECT_EQ(plan_node_status(progress, "b"), PlanNodeStatus::visited);
  EXPECT_EQ(plan_node_status(progress, "c"), PlanNodeStatus::upcoming);
  EXPECT_EQ(plan_node_status(PlanProgress{}, "a"), PlanNodeStatus::upcoming);
  EXPECT_EQ(plan_node_status_name(PlanNodeStatus::current), "current");
  EXPECT_EQ(plan_node_status_name(PlanNodeStatus::visited), "visited");
  EXPECT_EQ(plan_node_status_name(PlanNodeStatus::upcoming), "upcoming");
}

}  // namespace
}  // namespace corvanel::agents::plan
