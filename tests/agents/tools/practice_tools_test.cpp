/*
 * Covers the tools that pose a practice problem and conclude it, which cooperate through
 * practice_problem_active in a shared TurnToolContext. Posing needs the flag clear and sets it
 * together with question_pending; concluding needs it set and clears it. The table tests give each
 * row a new context and compare both the reply and the flags, and the last test runs the two tools
 * in turn on one context.
 */
#include "agents/tools/practice.h"

#include "run_tool.h"

#include <gtest/gtest.h>

#include <map>

namespace corvanel::agents::tools {
namespace {

using testing::run_tool;
using testing::output_text;

// Maps an upper-case id to its lower-case form; knows only "p1" and "p2".
class KnownIdResolver final : public PropositionResolver {
 public:
  // The result is the exact spelling of the id, not a mere yes or no: "P1" gives "p1", and that is
  // the form the tool has to report.
  std::optional<std::string> resolve(std::string_view id) const override {
    std::string lower;
    for (char c : id) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "p1" || lower == "p2") return lower;
    return std::nullopt;
  }
};

plan::TurnToolContextPtr practice_context_with(bool problem_active) {
  plan::TurnToolState state;
  state.practice_problem_active = problem_active;
  return std::make_shared<plan::TurnToolContext>(std::move(state));
}

// These two read the live state through the shared pointer, so they show what a tool wrote during
// its call.
bool problem_active(const plan::TurnToolContextPtr& context) {
  return context->with_state([](const auto& state) { return state.practice_problem_active; });
}
bool question_pending(const plan::TurnToolContextPtr& context) {
  return context->with_state([](const auto& state) { return state.question_pending; });
}

// A null target leaves the key out altogether, which is a different input from the empty list that
// one row passes.
Json problem_arguments(Json target = nullptr) {
  Json arguments{{"statement", "Show that 2 + 2 = 4."}, {"mode", "recall"}, {"modelSolution", "Count."}};
  if (!target.is_null()) arguments["target"] = std::move(target);
  return arguments;
}

TEST(ProblemTool, Declaration) {
  ProblemTool tool(practice_context_with(false));
  EXPECT_EQ(tool.name(), "problem");
  EXPECT_EQ(tool.kind(), corvanel::tools::ToolKind::learner_interactive);
  EXPECT_TRUE(tool.flag());
  EXPECT_EQ(tool.timeout(), std::chrono::seconds(30));
  EXPECT_TRUE(tool.description().starts_with("Pose one practice problem. `statement` is exactly what the learner sees"));
  EXPECT_TRUE(tool.description().ends_with("the learner's thinking arrives as labeled messages."));
  Json schema = tool.input_schema();
  EXPECT_EQ(schema["required"], Json::array({"statement", "mode", "modelSolution"}));
  EXPECT_EQ(schema["properties"]["mode"].dump(),
            R"({"type":"string","enum":["recall","discrimination","composition"],"description":"The demand mode this problem makes."})");
  EXPECT_EQ(schema["properties"]["target"]["items"], (Json{{"type", "string"}}));
}

// Checks the handling of targets and the joining of problems. A refused call must leave both flags
// unset, since a flag set too early would block the next attempt.
TEST(ProblemTool, CallsOverATableOfArguments) {
  auto resolver = std::make_shared<KnownIdResolver>();
  // The details field also marks the outcome: null stands for a row that must fail, and an object
  // for one that must pose the problem.
  struct Case {
    const char* name;
    Json arguments;
    bool with_resolver;
    std::string text;   // the reply text, or the error text
    Json details;       // null for an error
  };
  const Json posed{{"posed", true}, {"persist", true}};
  const std::string ok =
      "Problem posed. The learner is working on it; their thinking arrives as labeled messages. This turn ends here.";
  // Targets that are blank or not text are dropped, and if none remain the details have no
  // "targets" key. The others are trimmed: without a resolver " P1 " is kept as "P1", and with one
  // "P1" becomes "p1". An unknown target is reported after the problems with the other fields and
  // is quoted trimmed, so " zz " reads `zz`. A statement that is absent is reported like a blank
  // one, and so is arguments that are an array.
  const std::vector<Case> cases{
      {"untagged", problem_arguments(), false, ok, posed},
      {"empty target list", problem_arguments(Json::array()), false, ok, posed},
      {"blank and non-text targets are skipped", problem_arguments(Json::array({" ", 7, ""})), true, ok, posed},
      {"targets trimmed, taken as given without a resolver", problem_arguments(Json::array({" P1 ", "x"})), false, ok,
       Json{{"posed", true}, {"persist", true}, {"targets", Json::array({"P1", "x"})}}},
      {"targets resolved to the exact id", problem_arguments(Json::array({"P1", "p2"})), true, ok,
       Json{{"posed", true}, {"persist", true}, {"targets", Json::array({"p1", "p2"})}}},
      {"blank statement and solution together",
       Json{{"statement", "   "}, {"mode", "recall"}, {"modelSolution", " "}}, false,
       "Invalid tool input for tool problem: statement must not be empty; modelSolution is required: commit the full "
       "solution before the learner sees the problem",
       nullptr},
      {"an unknown target after the other problems",
       Json{{"modelSolution", "x"}, {"target", Json::array({" zz ", "p1"})}}, true,
       "Invalid tool input for tool problem: statement must not be empty; unknown target `zz` \u2014 targets must be "
       "proposition ids from the session context, and omitting `target` entirely always works",
       nullptr},
      {"arguments that are not an object", Json::array(), false,
       "Invalid tool input for tool problem: statement must not be empty; modelSolution is required: commit the full "
       "solution before the learner sees the problem",
       nullptr},
  };
  for (const auto& c : cases) {
    auto context = practice_context_with(false);
    // With a null resolver the tool has nothing to look ids up in, so "x" is accepted there even
    // though the resolver does not know it.
    ProblemTool tool(context, c.with_resolver ? resolver : nullptr);
    auto output = run_tool(tool, c.arguments);
    EXPECT_EQ(output_text(output), c.text) << c.name;
    EXPECT_EQ(output.is_error, c.details.is_null()) << c.name;
    EXPECT_EQ(output.details, c.details) << c.name;
    // Both flags must follow the outcome: set together when the problem is posed, and both clear
    // after a refusal.
    EXPECT_EQ(problem_active(context), !output.is_error) << c.name;
    EXPECT_EQ(question_pending(context), !output.is_error) << c.name;
  }
}

TEST(ProblemTool, RefusedWhileAProblemIsActive) {
  auto context = practice_context_with(true);
  // The arguments are valid, so the active problem is the sole reason for the refusal.
  auto output = run_tool(ProblemTool(context), problem_arguments());
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output_text(output), "A problem is already active \u2014 conclude it first, then pose the next one.");
  EXPECT_TRUE(problem_active(context));
  // The refusal must not mark a question as pending, since no new problem was put to the learner.
  EXPECT_FALSE(question_pending(context));
}

// Grade and outcome are Json and not strings, so that a row can pass a number. The defaults
// succeed both in and outside a review session.
Json conclude_arguments(Json grade = "good", Json outcome = "solved") {
  return Json{{"outcome", std::move(outcome)}, {"verdict", "Credited the setup."}, {"grade", std::move(grade)},
              {"rung", nullptr},             {"missClass", nullptr},              {"retest", false}};
}

TEST(ConcludeTool, Declaration) {
  ConcludeTool tool(practice_context_with(false), false);
  EXPECT_EQ(tool.name(), "conclude");
  EXPECT_EQ(tool.kind(), corvanel::tools::ToolKind::ordinary);
  EXPECT_TRUE(tool.flag());
  Json schema = tool.input_schema();
  // Even the keys that may be null are required, so a missing hint rung has to be stated as null
  // and cannot just be left out.
  EXPECT_EQ(schema["required"], Json::array({"outcome", "verdict", "grade", "rung", "missClass", "retest"}));
  // Null appears in the type list and again in the enum, because a value has to satisfy both
  // keywords to be valid.
  EXPECT_EQ(schema["properties"]["rung"].dump(),
            R"({"type":["string","null"],"enum":["R0","R1","R2","R3","R4","R5",null],)"
            R"("description":"Highest hint rung needed, or null for no hint."})");
  EXPECT_EQ(schema["properties"]["retest"]["type"], "boolean");
}

// Runs the tool in and outside a review session. Without an active problem the refusal is the same
// in both, although the arguments are valid.
TEST(ConcludeTool, CallsOverATableOfArguments) {
  const std::string ok_prefix = "Problem concluded; the committed solution is now on screen.";
  // The two booleans set the scene: active goes into the context's state, and review goes to the
  // tool's constructor.
  struct Case {
    const char* name;
    bool active;
    bool review;
    Json arguments;
    std::string text;  // the error text, or empty for success
    Json details;
  };
  const std::string review_refusal =
      "Invalid tool input for tool conclude: this is a review session, so `grade` is required \u2014 one of good, "
      "partial or miss.";
  // In a review the grade is trimmed but matched by case: " partial " is stored as "partial",
  // while "Good", the number 2 and an absent grade get the same refusal. Outside a review
  // "excellent" passes, and the details carry no grade at all. The outcome is compared untrimmed,
  // so " dismissed" with its leading space is not taken for the reserved word.
  const std::vector<Case> cases{
      {"no problem", false, false, conclude_arguments(), "No problem is active \u2014 pose one first.", nullptr},
      {"no problem in a review session", false, true, conclude_arguments(),
       "No problem is active \u2014 pose one first.", nullptr},
      {"dismissed is never authored", true, false, conclude_arguments("good", "dismissed"),
       "Invalid tool input for tool conclude: `dismissed` is synthesized by the system when the learner discards a "
       "problem \u2014 it is never authored.",
       nullptr},
      {"a spaced dismissal is not the dismissal", true, false, conclude_arguments("good", " dismissed"), "",
       Json{{"ok", true}}},
      {"outside review the grade is not read", true, false, conclude_arguments("excellent"), "", Json{{"ok", true}}},
      {"review grade trimmed", true, true, conclude_arguments(" partial "), "",
       Json{{"ok", true}, {"grade", "partial"}}},
      {"review grade missing", true, true, Json{{"outcome", "solved"}}, review_refusal, nullptr},
      {"review grade wrong", true, true, conclude_arguments("Good"), review_refusal, nullptr},
      {"review grade not a text", true, true, conclude_arguments(2), review_refusal, nullptr},
  };
  for (const auto& c : cases) {
    auto context = practice_context_with(c.active);
    auto output = run_tool(ConcludeTool(context, c.review), c.arguments);
    EXPECT_EQ(output.is_error, !c.text.empty()) << c.name;
    if (c.text.empty()) {
      // Just the opening sentence is compared, so the guidance that follows it can be reworded
      // without touching this test.
      EXPECT_TRUE(output_text(output).starts_with(ok_prefix)) << c.name;
      EXPECT_FALSE(problem_active(context)) << c.name;
    } else {
      EXPECT_EQ(output_text(output), c.text) << c.name;
      // A refusal leaves the flag as the row set it: still true after a bad grade, so the problem
      // can be concluded with a corrected call.
      EXPECT_EQ(problem_active(context), c.active) << c.name;
    }
    EXPECT_EQ(output.details, c.details) << c.name;
  }
}

// Both tools hold the same context, so each call depends on the one before. The flag goes on,
// blocks a second problem, goes off, blocks a second conclusion and then allows a new problem.
TEST(PracticeTools, OneProblemAtATimeWithinATurn) {
  auto context = practice_context_with(false);
  ProblemTool problem(context);
  ConcludeTool conclude(context, false);
  EXPECT_FALSE(run_tool(problem, problem_arguments()).is_error);
  EXPECT_TRUE(run_tool(problem, problem_arguments()).is_error);
  EXPECT_FALSE(run_tool(conclude, conclude_arguments()).is_error);
  EXPECT_TRUE(run_tool(conclude, conclude_arguments()).is_error);
  EXPECT_FALSE(run_tool(problem, problem_arguments()).is_error);
  EXPECT_TRUE(question_pending(context));  // conclude leaves it alone
}

}  // namespace
}  // namespace corvanel::agents::tools
