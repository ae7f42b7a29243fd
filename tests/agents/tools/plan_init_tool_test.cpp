/*
 * Checks that a mermaid map either replaces the whole plan under the next version number or is
 * refused and leaves the stored plan alone. One call goes through the coroutine on a runtime; the
 * others use answer(), which returns the reply directly. Calls within a test share one context on
 * purpose, since the version carried from one to the next is what is being checked.
 */
#include "agents/tools/plan_init_tool.h"

#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::agents::tools {
namespace {

using corvanel::tools::TextBody;
using corvanel::tools::ToolReply;

// The reply must hold a TextBody; std::get throws on any other alternative, which fails the test.
std::string text_of(const ToolReply& reply) { return std::get<TextBody>(reply.body).text; }

plan::TurnToolContextPtr plan_context_with(std::optional<plan::PlanTree> plan) {
  plan::TurnToolState state;
  state.plan = std::move(plan);
  return std::make_shared<plan::TurnToolContext>(std::move(state));
}

TEST(PlanInitTool, DeclaresItself) {
  PlanInitTool tool(plan_context_with(std::nullopt));
  EXPECT_EQ(tool.name(), "plan_init");
  EXPECT_TRUE(tool.description().starts_with("Author the session's plan map as one mermaid graph block."));
  EXPECT_EQ(tool.input_schema().dump(),
            R"({"type":"object","properties":{"mermaid":{"type":"string","minLength":1,"description":"The whole map as a mermaid graph block."}},"required":["mermaid"]})");
  EXPECT_EQ(tool.kind(), corvanel::tools::ToolKind::ordinary);
  EXPECT_FALSE(tool.flag());
  EXPECT_EQ(tool.timeout(), std::chrono::seconds(30));
}

TEST(PlanInitTool, StoresAnAcceptedMapWithTheNextVersion) {
  auto context = plan_context_with(std::nullopt);
  PlanInitTool tool(context);
  base::Runtime runtime(1, 1);
  // Nodes are kept in order of first appearance, hence b, a, c and not alphabetical order. The
  // bare c has no label and takes its id as its title.
  ToolReply first = runtime.block_on(tool.call(Json{{"mermaid", "graph TD\nb[Beta] --> a[Alpha]\nc"}}, {}));
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(text_of(first),
            "ok: plan saved with nodes [b, a, c]. These ids are now the only valid `nodeId` values for every subsequent "
            "check \xE2\x80\x94 reference them exactly.");
  EXPECT_EQ(first.details.dump(),
            R"({"ok":true,"tree":{"nodes":[{"id":"b","title":"Beta"},{"id":"a","title":"Alpha"},{"id":"c","title":"c"}],"edges":[{"from":"b","to":"a"}],"version":1}})");
  ASSERT_TRUE(context->snapshot_changed_plan());
  EXPECT_EQ(context->snapshot_plan()->version, 1u);

  // A refused map changes nothing and consumes no version.
  ToolReply refused = tool.answer(Json{{"mermaid", "a --> b\nb --> a"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.details.is_null());
  EXPECT_EQ(text_of(refused),
            "Invalid tool input for tool plan_init: line 1: the first line must be a `graph` or `flowchart` header with "
            "a direction (TD, TB, LR, RL or BT), e.g. `graph TD`; the map has a cycle (a --> b --> a) \xE2\x80\x94 "
            "prerequisites must form a DAG");
  EXPECT_EQ(context->snapshot_plan()->nodes.size(), 3u);

  // The next accepted map replaces the plan wholesale.
  ToolReply second = tool.answer(Json{{"mermaid", "graph LR\nx"}});
  EXPECT_FALSE(second.is_error);
  auto plan = context->snapshot_plan();
  // The version goes from 1 to 2 across the refusal in between, and b, a and c are gone, not
  // merged with x.
  EXPECT_EQ(plan, (plan::PlanTree{{{"x", "x", std::nullopt}}, {}, 2}));
}

TEST(PlanInitTool, ContinuesTheStoredVersionAndRefusesBadArguments) {
  auto context = plan_context_with(plan::PlanTree{{{"a", "A", "S"}}, {}, 3});
  PlanInitTool tool(context);
  const std::string empty = "Invalid tool input for tool plan_init: the plan is empty \xE2\x80\x94 declare at least one node";
  // A missing key, a number, blanks and arguments that are no object all end in the same message.
  // The bare string holds a valid map, but it is not under "mermaid" and so is not read.
  for (const Json& arguments : {Json::object(), Json{{"mermaid", 5}}, Json{{"mermaid", "   "}}, Json("graph TD\na"),
                                Json(nullptr)}) {
    ToolReply reply = tool.answer(arguments);
    EXPECT_TRUE(reply.is_error) << arguments.dump();
    EXPECT_EQ(text_of(reply), empty) << arguments.dump();
  }
  // A plan that was in the state from the start does not count as changed; an accepted map is
  // needed for that.
  EXPECT_FALSE(context->snapshot_changed_plan());
  EXPECT_EQ(context->snapshot_plan()->version, 3u);

  ToolReply reply = tool.answer(Json{{"mermaid", "graph TD\nfoo\nFoo\nfoo --> foo"}});
  EXPECT_EQ(text_of(reply),
            "Invalid tool input for tool plan_init: line 3: `Foo` is not a valid node id \xE2\x80\x94 ids are permanent "
            "lowercase slugs: lowercase letters and digits joined by hyphens or underscores (e.g. `chain-rule`, "
            "`le-chatelier`); line 4: `foo --> foo` is a self-loop \xE2\x80\x94 a node cannot be its own prerequisite");

  tool.answer(Json{{"mermaid", "graph TD\nb"}});
  // The stored 3 leads to 4, as none of the refused calls used up a number.
  EXPECT_EQ(context->snapshot_changed_plan()->version, 4u);
}

TEST(PlanInitTool, AStoredVersionAtTheTopOfTheRangeDoesNotWrapToZero) {
  // A hand-edited session file can hold the largest version the reader accepts.
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  auto context = plan_context_with(plan::PlanTree{{{"a", "A", std::nullopt}}, {}, top});
  PlanInitTool tool(context);
  ToolReply reply = tool.answer(Json{{"mermaid", "graph TD\nb"}});
  ASSERT_FALSE(reply.is_error);
  // Adding one to the largest unsigned 64-bit value would give 0, so the version stays where it
  // is. The map is still accepted, and the old and new plans then carry the same number.
  EXPECT_EQ(context->snapshot_plan()->version, top);
  EXPECT_EQ(reply.details["tree"]["version"], top);
}

}  // namespace
}  // namespace corvanel::agents::tools
