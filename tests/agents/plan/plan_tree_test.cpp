/*
 * Checks how a plan tree travels to and from JSON, and how a turn's context holds it. Writing
 * gives an object form; reading takes that form or a compact one of nested arrays, and returns
 * nullopt for a malformed value. The context tests store such a value in a session record, build a
 * context from it and then watch which plan it reports as current and which as changed.
 */
#include "agents/plan/plan_tree.h"
#include "agents/plan/turn_tool_context.h"

#include <gtest/gtest.h>

namespace corvanel::agents::plan {
namespace {

// One node lacks a summary and the other has one, so both cases pass through each test that uses
// this tree.
PlanTree sample() {
  return PlanTree{{{"a", "A", std::nullopt}, {"b", "B", "S"}}, {{"a", "b"}}, 1};
}

TEST(PlanTreeValue, WritesTheObjectFormAndReadsItBack) {
  Json value = plan_tree_to_value(sample());
  // Comparing the text pins the order of the keys and shows that an absent summary gets no key at
  // all, not a null.
  EXPECT_EQ(value.dump(),
            R"({"nodes":[{"id":"a","title":"A"},{"id":"b","title":"B","summary":"S"}],"edges":[{"from":"a","to":"b"}],"version":1})");
  EXPECT_EQ(plan_tree_from_value(&value), sample());
  auto reparsed = Json::parse(value.dump());
  EXPECT_EQ(plan_tree_from_value(&reparsed), sample());
}

TEST(PlanTreeValue, ReadsBothShapesAndRefusesEverythingElse) {
  struct Case {
    const char* json;
    bool reads;
  };
  // A null summary reads as absent and unknown keys are ignored, but a required field of the wrong
  // type refuses the whole tree. The version must be a non-negative integer: -1, 1.0 and "1" all
  // fail. In the array form position stands for the key, so a node has two or three entries and a
  // fourth is refused.
  for (const auto& [json, reads] : std::vector<Case>{
           {R"({"nodes":[],"edges":[],"version":0})", true},
           {R"({"nodes":[],"edges":[]})", false},
           {R"({"nodes":[{"id":"a","title":"A","summary":null,"x":1}],"edges":[],"version":2})", true},
           {R"({"nodes":[{"id":7,"title":"A"}],"edges":[],"version":2})", false},
           {R"([[["a","A"],["b","B","S"]],[["a","b"]],1])", true},
           {R"([[["a","A","S","extra"]],[],1])", false},
           {R"([[],[]])", false},
           {R"({"nodes":[],"edges":[["a"]],"version":1})", false},
           {R"({"nodes":[],"edges":[],"version":-1})", false},
           {R"({"nodes":[],"edges":[],"version":1.0})", false},
           {R"({"nodes":[],"edges":[],"version":"1"})", false},
           {R"({"nodes":[{"id":"a","title":"A","summary":3}],"edges":[],"version":1})", false},
           {R"("plan")", false},
       }) {
    auto value = Json::parse(json);
    EXPECT_EQ(plan_tree_from_value(&value).has_value(), reads) << json;
  }
  auto arrays = Json::parse(R"([[["a","A"],["b","B","S"]],[["a","b"]],1])");
  EXPECT_EQ(plan_tree_from_value(&arrays), sample());
  auto with_null = Json::parse(R"({"nodes":[{"id":"a","title":"A","summary":null,"x":1}],"edges":[],"version":2})");
  EXPECT_EQ(plan_tree_from_value(&with_null)->nodes[0].summary, std::nullopt);
  // A null pointer reads as no plan; the line below passes the Json itself instead of a pointer.
  EXPECT_EQ(plan_tree_from_value(static_cast<const Json*>(nullptr)), std::nullopt);
  EXPECT_EQ(plan_tree_from_value(Json{{"nodes", Json::array()}, {"edges", Json::array()}, {"version", 3}})->version, 3u);
}

TEST(PlanTreeValue, NodeLookups) {
  EXPECT_TRUE(plan_has_node(sample(), "b"));
  EXPECT_FALSE(plan_has_node(sample(), "B"));
  // The result holds string_views, which own no text. The temporary tree lives until this
  // statement ends; to keep the ids longer, keep the tree in a variable.
  EXPECT_EQ(plan_node_ids(sample()), (std::vector<std::string_view>{"a", "b"}));
}

TEST(TurnToolContext, PlanVersionsAndChangedPlan) {
  store::session::SessionRecord record;
  auto context = new_turn_tool_context(record);
  EXPECT_EQ(context->snapshot_plan(), std::nullopt);
  EXPECT_EQ(context->snapshot_changed_plan(), std::nullopt);

  // A plan loaded from the record is current but not changed; it takes store_plan to make it count
  // as changed.
  record.tree = plan_tree_to_value(PlanTree{{}, {}, 3});
  context = new_turn_tool_context(record);
  EXPECT_EQ(context->snapshot_plan()->version, 3u);
  EXPECT_EQ(context->snapshot_changed_plan(), std::nullopt);
  context->store_plan(sample());
  EXPECT_EQ(context->snapshot_changed_plan(), sample());
  EXPECT_EQ(context->snapshot_changed_plan(), sample());  // the flag is not reset

  // A stored tree that cannot be read leaves the turn without a plan and does not stop the context
  // from being built.
  record.tree = Json("unreadable");
  EXPECT_EQ(new_turn_tool_context(record)->snapshot_plan(), std::nullopt);
}

TEST(TurnToolContext, ClearingAnAbsentOpenResponseIsHarmless) {
  TurnToolContext context({});
  context.clear_pending_open_response();
  EXPECT_EQ(context.snapshot_pending_open_response(), std::nullopt);
  // update hands the callback the state to edit in place, while with_state below gives read-only
  // access and passes on what the callback returns.
  context.update([](TurnToolState& state) { 
    state.pending_open_response = store::learning::OpenResponse{};
    state.pending_open_response->for_call_id = "call_1";
  });
  EXPECT_EQ(context.snapshot_pending_open_response()->for_call_id, "call_1");
  context.clear_pending_open_response();
  EXPECT_EQ(context.snapshot_pending_open_response(), std::nullopt);
  EXPECT_EQ(context.with_state([](const TurnToolState& state) { return state.rubric_family; }), kRubricFamilyUnset);
}

}  // namespace
}  // namespace corvanel::agents::plan
