/*
 * Checks that a turn's practice flags are worked out from the session's messages. Each case builds
 * a transcript of tool calls, results and markers, makes a context from it and compares four
 * flags. A call without a result leaves a question pending, and later results or markers open and
 * close the other states. The last part looks inside one pending open response and then clears it.
 */
#include "agents/plan/turn_tool_context.h"

#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::agents::plan {
namespace {

using corvanel::testing::assistant;
using corvanel::testing::marker;
using corvanel::testing::session_with;
using corvanel::testing::tool_call;
using corvanel::testing::tool_result;
using corvanel::testing::user;

// The false defaults let a case name just the flags it expects to be set. Designated initialisers
// must follow the order of declaration, so reordering these fields breaks the cases that name two.
struct Flags {
  bool pending_open_response = false;
  bool question_pending = false;
  bool probe_concluded = false;
  bool practice_problem_active = false;
  bool operator==(const Flags&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Flags;
// without it a failure would print raw bytes.
void PrintTo(const Flags& f, std::ostream* os) {
  *os << "{open " << f.pending_open_response << ", question " << f.question_pending << ", probe "
      << f.probe_concluded << ", problem " << f.practice_problem_active << "}";
}

// Reduces the state to plain bools inside the callback, so nothing returned refers to the
// context's state. The open response counts by its presence alone.
Flags flags_of(const TurnToolContextPtr& context) {
  return context->with_state([](const TurnToolState& s) {
    return Flags{s.pending_open_response.has_value(), s.question_pending, s.probe_concluded, s.practice_problem_active};
  });
}

TEST(TurnToolContext, PracticeStateComesFromTheTranscript) {
  const Json rubric = Json::array({Json{{"criterion", "Accuracy"},
                                        {"levels", Json::array({Json{{"label", "Good"}, {"descriptor", "a"}},
                                                                Json{{"label", "Weak"}, {"descriptor", "b"}}})}}});
  // The arguments of the open_response call. The pending response must take its rubric and model
  // answer from here, as the end of the test checks.
  const Json question{{"kind", "short"}, {"prompt", "Why?"}, {"rubric", rubric}, {"modelAnswer", "Because."}};
  // The result names its call by the id d1; that pair is what marks the probe as concluded.
  const std::vector<Json> probe_done{assistant("a0", {tool_call("d1", "probe_done")}),
                                     tool_result("r0", "d1", "probe_done")};
  struct Case {
    const char* name;
    std::vector<Json> messages;
    Flags flags;
  };
  // Takes its first list by value, so probe_done is copied and can start several cases.
  auto then = [](std::vector<Json> first, std::vector<Json> rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  // An open response passes through three stages. The call o1 alone sets question_pending; its
  // result r1 swaps that for pending_open_response; a grade whose forCallId is o1 clears that too.
  // probe_concluded stays set throughout. In the quiz case the learner's chat message is not a
  // tool result, so the question remains pending.
  const std::vector<Case> cases{
      {"a new session", {}, {}},
      {"a question awaits its answer", {assistant("a1", {tool_call("q1", "quiz")}), user("u1", "thinking...")},
       {.question_pending = true}},
      {"the probe was concluded", probe_done, {.probe_concluded = true}},
      {"an open question awaits its answer",
       then(probe_done, {assistant("a1", {tool_call("o1", "open_response", question)})}),
       {.question_pending = true, .probe_concluded = true}},
      {"an answered open response awaits its grade",
       then(probe_done, {assistant("a1", {tool_call("o1", "open_response", question)}),
                         tool_result("r1", "o1", "open_response", Json{{"text", "Because X."}})}),
       {.pending_open_response = true, .probe_concluded = true}},
      {"a graded open response",
       then(probe_done, {assistant("a1", {tool_call("o1", "open_response", question)}),
                         tool_result("r1", "o1", "open_response", Json{{"text", "Because X."}}),
                         assistant("a2", {tool_call("g1", "grade_response")}),
                         tool_result("r2", "g1", "grade_response", Json{{"ok", true}, {"forCallId", "o1"}})}),
       {.probe_concluded = true}},
      {"a practice problem is open",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", Json{{"posed", true}})},
       {.practice_problem_active = true}},
      {"the learner dismissed the problem",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", Json{{"posed", true}}),
        marker("m1", "problem-dismissed")},
       {}},
  };
  for (const auto& c : cases) {
    auto context = new_turn_tool_context(session_with(c.messages, "practice"));
    EXPECT_EQ(flags_of(context), c.flags) << c.name;
    // Working out the flags must not make the plan count as changed.
    EXPECT_FALSE(context->snapshot_changed_plan()) << c.name;
    EXPECT_EQ(context->with_state([](const TurnToolState& s) { return s.rubric_family; }), kRubricFamilyUnset);
  }

  // Index 4 is the answered but ungraded open response; a case inserted above it would shift the
  // index.
  auto context = new_turn_tool_context(session_with(cases[4].messages));
  auto open = context->snapshot_pending_open_response();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->for_call_id, "o1");
  EXPECT_EQ(open->model_answer, "Because.");
  EXPECT_EQ(open->rubric, rubric);
  // The learner's answer carried text and nothing else, so it is not taken as a "not sure".
  EXPECT_FALSE(open->not_sure);
  context->clear_pending_open_response();
  EXPECT_FALSE(context->snapshot_pending_open_response());
}

}  // namespace
}  // namespace corvanel::agents::plan
