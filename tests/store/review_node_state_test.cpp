#include "store/review/node_state.h"

#include "support/timestamps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::store::review {
namespace {

using testing::ms_at;

graph::GraphNode review_node(std::string id, std::vector<std::string> chats, std::optional<std::string> discipline = {}) {
  graph::GraphNode node;
  node.id = std::move(id);
  node.name = node.id;
  node.discipline = std::move(discipline);
  for (auto& chat : chats) node.provenance.push_back({.chat_id = std::move(chat), .message_id = "m"});
  return node;
}

ReviewItem item_due(std::string next_due, std::uint8_t strength = 2) {
  ReviewItem item;
  item.strength = strength;
  item.next_due = std::move(next_due);
  item.seeded_at = "2025-03-01T00:00:00.000Z";
  return item;
}

ExamGoal exam_on(std::string id, std::string date, ExamScope scope) {
  ExamGoal exam;
  exam.id = std::move(id);
  exam.date = std::move(date);
  exam.scope = std::move(scope);
  exam.created_at = "2025-03-01T00:00:00.000Z";
  return exam;
}

const FixedOffsetZone kUtc(0);

TEST(NodeReviewState, FieldsAreNullWithoutAnItemAndCarryBothKeysWithOne) {
  ReviewDoc doc;
  doc.nodes.emplace("a", item_due("2025-03-10T00:00:00.000Z", 3));
  doc.nodes.emplace("broken", item_due("not a time"));
  const ReviewContext cx{doc, ms_at("2025-03-05T00:00:00.000Z"), kUtc};

  EXPECT_TRUE(node_review_fields(cx, review_node("z", {}), std::nullopt).is_null());
  EXPECT_EQ(node_review_fields(cx, review_node("a", {}), std::nullopt),
            (Json{{"strength", 3}, {"nextDue", "2025-03-10T00:00:00.000Z"}}));
  // A due time that does not read is as overdue as can be: written as the start of 1970.
  EXPECT_EQ(node_review_fields(cx, review_node("broken", {}), std::nullopt)["nextDue"], "1970-01-01T00:00:00.000Z");
}

TEST(NodeReviewState, ActivityAfterTheLastReviewBringsAFutureDueForward) {
  ReviewDoc doc;
  doc.nodes.emplace("a", item_due("2025-03-12T00:00:00.000Z", 3));
  const auto now = ms_at("2025-03-05T12:00:00.000Z");
  const ReviewContext cx{doc, now, kUtc};
  const auto node = review_node("a", {"c1"});

  const auto highlight = ms_at("2025-03-04T08:00:00.000Z");
  EXPECT_EQ(node_effective_due(cx, node, highlight).due_ms, highlight);
  EXPECT_EQ(node_effective_due(cx, node, now + 1000).due_ms, now);  // never later than now
  // Activity before the item was seeded says nothing new.
  EXPECT_EQ(node_effective_due(cx, node, ms_at("2025-02-01T00:00:00.000Z")).due_ms, ms_at("2025-03-12T00:00:00.000Z"));
  EXPECT_FALSE(node_effective_due(cx, review_node("none", {}), highlight).has_item);
}

TEST(NodeReviewState, TheCoveringExamWithTheEarlierTimeWins) {
  const auto item = item_due("2025-04-03T00:00:00.000Z", 5);
  const auto now = ms_at("2025-03-05T12:00:00.000Z");
  const auto near = exam_on("near", "2025-03-09", {.disciplines = {"physics"}});
  const auto far = exam_on("far", "2025-04-20", {.disciplines = {"physics"}});
  const auto past = exam_on("past", "2025-03-01", {.disciplines = {"physics"}});
  const auto near_due = exam_prep_due(near, item, now, kUtc).value();
  const auto far_due = exam_prep_due(far, item, now, kUtc).value();
  ASSERT_LT(near_due, far_due);

  const std::vector<const ExamGoal*> both = {&far, &near};
  EXPECT_EQ(effective_due(item, both, std::nullopt, now, kUtc), near_due);
  const std::vector<const ExamGoal*> nothing_imposed = {&past};
  EXPECT_EQ(effective_due(item, nothing_imposed, std::nullopt, now, kUtc), ms_at("2025-04-03T00:00:00.000Z"));

  // Through the node: only exams whose scope matches count.
  ReviewDoc doc;
  doc.nodes.emplace("a", item);
  doc.exams.push_back(near);
  const ReviewContext cx{doc, now, kUtc};
  EXPECT_EQ(node_effective_due(cx, review_node("a", {}, "physics"), std::nullopt).due_ms, near_due);
  EXPECT_EQ(node_effective_due(cx, review_node("a", {}, "law"), std::nullopt).due_ms, ms_at("2025-04-03T00:00:00.000Z"));
}

TEST(NodeReviewState, ExamScopeAndSessions) {
  const auto node = review_node("a", {"c1", "c2", "c1"}, "physics");
  EXPECT_EQ(node_session_ids(node), (std::vector<std::string_view>{"c1", "c2"}));

  const auto by_discipline = exam_on("e1", "2030-01-01", {.disciplines = {"physics"}, .chat_ids = {"other"}});
  const auto by_session = exam_on("e2", "2030-01-01", {.chat_ids = {"c2"}});
  const auto empty_scope = exam_on("e3", "2030-01-01", {});
  EXPECT_TRUE(exam_covers_node(nullptr, node));
  EXPECT_TRUE(exam_covers_node(&by_discipline, node));
  EXPECT_TRUE(exam_covers_node(&by_session, node));
  EXPECT_FALSE(exam_covers_node(&empty_scope, node));
  EXPECT_FALSE(exam_covers_node(&by_discipline, review_node("b", {"c3"})));
}

TEST(NodeReviewState, ChainWithinSelection) {
  std::vector<graph::GraphNode> nodes(3);
  nodes[0].id = "p1";
  nodes[1].id = "p2";
  nodes[2].id = "c";
  std::vector<graph::GraphChain> chains(2);
  chains[0].premises = {"p1", "p2"};
  chains[0].conclusion = "c";
  chains[1].conclusion = "c";
  const graph::GraphModel model = graph::build_graph_model(std::move(nodes), std::move(chains));
  ASSERT_EQ(model.chains.size(), 2u);
  const graph::ModelChain& chain = model.chains[0];
  const graph::ModelChain& bare = model.chains[1];
  struct Case {
    std::unordered_set<std::string_view> selected;
    const graph::ModelChain* chain;
    bool within;
  };
  const std::vector<Case> cases = {
      {{"p1", "p2", "c"}, &chain, true},
      {{"p1", "p2"}, &chain, false},  // the conclusion is left out
      {{"p1", "c"}, &chain, false},
      {{}, &chain, false},
      {{"c"}, &bare, true},
      {{}, &bare, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(chain_within_selection(cases[i].selected, model, *cases[i].chain), cases[i].within) << i;
  }
}

TEST(NodeReviewState, MissedDrillsAndSeedRows) {
  const std::vector<DrillItem> items = {{.id = "d1", .node_id = "n1"}, {.id = "d2", .node_id = "n2"},
                                        {.id = "d1", .node_id = "n3"}};
  const auto missed = missed_drill_node(items, "d1");
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->node_id, "n1");  // the first item with the id
  EXPECT_FALSE(missed_drill_node(items, "d9"));

  auto marked = review_node("m", {});
  marked.created_at = "2025-03-01T00:00:00.000Z";
  const std::vector<graph::GraphNode> nodes = {marked, review_node("plain", {}), review_node("shaky", {})};
  const NodeMarksMap marks = {{"m", {.key = 1, .exam = 0, .confusing = 2, .shaky = false}},
                              {"shaky", {.shaky = true}}};
  const auto rows = review_seed_rows(nodes, marks);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].created_at, "2025-03-01T00:00:00.000Z");
  EXPECT_TRUE(rows[0].confusing);
  EXPECT_FALSE(rows[0].shaky);
  EXPECT_FALSE(rows[1].confusing || rows[1].shaky);  // no marks entry: neither
  EXPECT_TRUE(rows[2].shaky);
  EXPECT_FALSE(rows[2].confusing);
}

}  // namespace
}  // namespace corvanel::store::review
