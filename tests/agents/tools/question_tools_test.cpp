/*
 * Exercises the five tools that put a question to the learner: which arguments they refuse and in
 * what words, and what a posed question does to the turn's state. Most tests build a
 * TurnToolContext, hand it to a tool, run the tool and then read the pending flag or the budget
 * back from that same context. Arguments go straight to the tool without schema validation, so the
 * rows exercise the tools' own checks. The last tests cover what the tools declare about
 * themselves: names, kinds, schemas and descriptions.
 */
#include "agents/tools/question_tools.h"

#include "agents/tools/run_tool.h"
#include "base/json_read.h"

#include <gtest/gtest.h>

namespace corvanel::agents::tools {
namespace {

using testing::output_text;
using testing::run_tool;

using testing::j;

// Seven nodes, because an error message lists at most five ids: `energy` and `power` are valid
// here but are not named in the list.
plan::PlanTree seven_node_plan() {
  plan::PlanTree tree;
  for (const char* id : {"vectors", "forces", "newtons-second-law", "friction", "momentum", "energy", "power"}) {
    tree.nodes.push_back({id, id, std::nullopt});
  }
  tree.version = 1;
  return tree;
}

// An absent budget and a budget of 0 are different states: the first sets no limit, the second
// refuses every question. An absent plan likewise means that none was authored yet.
plan::TurnToolContextPtr context_with(std::optional<plan::PlanTree> plan, std::optional<std::uint64_t> budget = std::nullopt) {
  plan::TurnToolState state;
  state.plan = std::move(plan);
  state.question_budget = budget;
  return std::make_shared<plan::TurnToolContext>(std::move(state));
}

// Returns a copy of the flag, so nothing refers to the state once with_state has returned.
bool pending(const plan::TurnToolContext& context) {
  return context.with_state([](const plan::TurnToolState& s) { return s.question_pending; });
}
std::optional<std::uint64_t> budget(const plan::TurnToolContext& context) {
  return context.with_state([](const plan::TurnToolState& s) { return s.question_budget; });
}

const std::string kPosed(kQuestionPosedText);

// One row of the big table. The answer leaves out the common prefix, which the loop adds from the
// name the tool itself reports.
struct Case {
  const char* tool;  // probe, quiz, recall, explain, ask
  const char* arguments;
  std::string answer;  // kPosed, or the error text after "Invalid tool input for tool {tool}: "
};

// Any name other than the first four yields ask_user_question, which is why the rows can use the
// short `ask`.
corvanel::tools::ToolHandle make(std::string_view tool, plan::TurnToolContextPtr context) {
  if (tool == "probe") return new_probe_tool(std::move(context));
  if (tool == "quiz") return new_quiz_tool(std::move(context));
  if (tool == "recall") return new_recall_tool(std::move(context));
  if (tool == "explain") return new_explain_tool(std::move(context));
  return new_ask_user_question_tool(std::move(context));
}

// Rows may lack fields the schema requires, such as question or explanation, and still be posed:
// the tools check only how options, answers and node ids fit together.
TEST(QuestionTools, CheckWhatTheSchemaCannot) {
  // The list holds each option's key: its trimmed value, or its label when the value is missing or
  // blank. So `Yes` with value `y` is known only as `y`, while `No` with a blank value is known as
  // `No`.
  const std::string mismatch_ab = " matches no option; valid values are: `A`, `B` — copy the exact value or label";
  // Distinct answers are counted after cleaning: `["A","A"]` is one answer and is posed, while the
  // string `["A", "B"]` is unpacked into two and needs multiSelect. Only a real true switches that
  // on; the text "true" does not.
  const std::string several =
      "several distinct correctAnswer values with multiSelect off make a single-select question that can never be "
      "answered — either set `multiSelect: true` or keep one correct answer";
  // The first five ids in plan order, with no attempt to find the closest match.
  const std::string no_plan_ids = "valid ids include vectors, forces, newtons-second-law, friction, momentum — copy one exactly";
  // A correct answer is trimmed and loses its surrounding quotes before it is compared: `" A "`,
  // quotes included, ends up as A. A bare number is compared as text, so 1 matches the value "1",
  // but a number inside a list is skipped. Option keys are trimmed as well, which makes `k` and `k
  // ` a duplicate. An option with a blank label, or one that is no object, is reported by its
  // position counted from one and left out of the valid values. Node ids are trimmed too, but
  // their case counts: `Friction` is refused.
  const std::vector<Case> cases = {
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"A"})", kPosed},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"'A'"})", kPosed},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"  A "})", kPosed},
      {"probe", R"({"options":[{"label":" A "},{"label":"B"}],"correctAnswer":"\" A \""})", kPosed},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"C"})", "correctAnswer `C`" + mismatch_ab},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"[\"A\", \"B\"]"})", several},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":" [\"A\", \"B\"] ","multiSelect":true})", kPosed},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"[\"A\", 3, \"B\"]","multiSelect":"true"})", several},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":["A","A"]})", kPosed},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":["A",7,"B"],"multiSelect":true})", kPosed},
      // A key that itself looks like a JSON array is taken as it is.
      {"probe", R"({"options":[{"label":"[1]"},{"label":"B"}],"correctAnswer":"[1]"})", kPosed},
      {"probe", R"({"options":[{"label":"[oops"},{"label":"B"}],"correctAnswer":"[oops"})", kPosed},
      {"probe", R"({"options":[{"label":"one","value":"1"},{"label":"two","value":"2"}],"correctAnswer":1})", kPosed},
      {"probe", R"({"options":[{"label":"Yes","value":"y"},{"label":"No","value":" "}],"correctAnswer":"Yes"})",
       "correctAnswer `Yes` matches no option; valid values are: `y`, `No` — copy the exact value or label"},
      {"probe", R"({"options":[{"label":"A"},{"label":"  "},{"label":"C"}],"correctAnswer":"B"})",
       "option 2 has an empty label; correctAnswer `B` matches no option; valid values are: `A`, `C` — copy the exact "
       "value or label"},
      {"probe", R"({"options":[{"label":"A"},{"label":"A"}],"correctAnswer":"A"})", "options must be distinct: `A` resolves twice"},
      {"probe", R"({"options":[{"label":"A","value":"k"},{"label":"B","value":"k "}],"correctAnswer":"k"})",
       "options must be distinct: `k` resolves twice"},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"   "})", "correctAnswer is required and must not be empty"},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":null})", "correctAnswer is required and must not be empty"},
      {"probe", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":["''"]})", "correctAnswer is required and must not be empty"},
      {"probe", R"({"options":"A, B","correctAnswer":"A"})",
       "options must be an array of {label, value?} objects; correctAnswer `A` matches no option; valid values are:  — "
       "copy the exact value or label"},
      {"probe", R"({"correctAnswer":{"a":1}})",
       R"(options must be an array of {label, value?} objects; correctAnswer `{"a":1}` matches no option; valid values are:  — copy the exact value or label)"},
      // Every problem at once, in check order: options, answers, multiple selection, node.
      {"quiz", R"({"options":[{"label":"A"},"B"],"correctAnswer":["A","C"],"nodeId":" nowhere "})",
       "option 2 has an empty label; correctAnswer `C` matches no option; valid values are: `A` — copy the exact value "
       "or label; " + several + "; nodeId `nowhere` matches no node of the current plan; " + no_plan_ids},
      {"quiz", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"A","nodeId":"  friction\n"})", kPosed},
      {"quiz", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"A","nodeId":"Friction"})",
       "nodeId `Friction` matches no node of the current plan; " + no_plan_ids},
      {"quiz", R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"A","nodeId":5})",
       "nodeId `` matches no node of the current plan; " + no_plan_ids},
      {"recall", R"({"question":"Why?","correctAnswer":"Because."})", kPosed},
      {"recall", R"({"question":"Why?","correctAnswer":" \t "})",
       "correctAnswer is required: commit the full correct answer before the learner sees the question"},
      {"recall", R"({"question":"Why?","correctAnswer":["Because."]})",
       "correctAnswer is required: commit the full correct answer before the learner sees the question"},
      {"explain", R"({"question":"Why?","correctAnswer":"Because.","nodeId":"power"})", kPosed},
      {"explain", R"({"question":"Why?","nodeId":"heat"})",
       "correctAnswer is required: commit the full correct answer before the learner sees the question; nodeId `heat` "
       "matches no node of the current plan; " + no_plan_ids},
      {"ask", R"({"question":"Which way?"})", kPosed},
      {"ask", R"({"question":"Which way?","options":"fast or slow"})", kPosed},
      {"ask", R"({"question":"Which way?","options":[{"label":"Fast"},{"label":"Slow","description":"calm"}],"multiSelect":1})", kPosed},
      {"ask", R"({"options":[{"label":"Fast"},{"label":""},{"label":"Fast"}]})",
       "option 2 has an empty label; options must be distinct: `Fast` resolves twice"},
  };
  for (const auto& c : cases) {
    // A new context for each row, since a posed question leaves the pending flag set and would
    // spoil the check of that flag in a later refused row.
    auto context = context_with(seven_node_plan());
    auto tool = make(c.tool, context);
    auto output = run_tool(*tool, j(c.arguments));
    const bool posed = c.answer == kPosed;
    // The name comes from the tool because the row's own may be the short form: `ask` has to
    // become ask_user_question in the message.
    const std::string expected = posed ? kPosed : "Invalid tool input for tool " + tool->name() + ": " + c.answer;
    EXPECT_EQ(output_text(output), expected) << c.tool << " " << c.arguments;
    EXPECT_EQ(output.is_error, !posed) << c.arguments;
    EXPECT_EQ(output.details, posed ? (Json{{"posed", true}}) : Json(nullptr)) << c.arguments;
    // The flag must follow the outcome both ways: posing sets it, and a refusal leaves it unset.
    EXPECT_EQ(pending(*context), posed) << c.arguments;
  }
}

TEST(QuestionTools, NodeTaggedChecksNeedAPlan) {
  const std::string no_plan =
      "no plan map exists yet — call the plan tool to author the plan before posing node-tagged checks";
  // `forces` would be a valid id in the seven-node plan, so what gets refused here is the missing
  // plan and not an unknown id.
  auto context = context_with(std::nullopt);
  auto quiz = new_quiz_tool(context);
  auto output = run_tool(*quiz, j(R"({"type":"check","nodeId":"forces","question":"Q","options":[{"label":"A"},{"label":"B"}],"explanation":"E","correctAnswer":"A"})"));
  EXPECT_EQ(output_text(output), "Invalid tool input for tool quiz: " + no_plan);
  output = run_tool(*new_explain_tool(context), j(R"({"nodeId":"forces","question":"Q","correctAnswer":"A"})"));
  EXPECT_EQ(output_text(output), "Invalid tool input for tool explain: " + no_plan);
  // The probe-phase tools never look at the plan.
  EXPECT_FALSE(run_tool(*new_recall_tool(context), j(R"({"question":"Q","correctAnswer":"A"})")).is_error);

  // With fewer than five nodes every id is listed.
  plan::PlanTree two;
  // The second field differs from the id in case, so the expected `a, b` proves that the message
  // lists ids.
  two.nodes = {{"a", "A", std::nullopt}, {"b", "B", std::nullopt}};
  output = run_tool(*new_explain_tool(context_with(two)), j(R"({"nodeId":"c","question":"Q","correctAnswer":"A"})"));
  EXPECT_EQ(output_text(output),
            "Invalid tool input for tool explain: nodeId `c` matches no node of the current plan; valid ids include a, b — copy one exactly");
}

TEST(QuestionTools, TheProbeBudgetIsSpentOnlyByPosedQuestions) {
  const Json valid = j(R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"A"})");
  const Json invalid = j(R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"Z"})");
  // One context serves several tools below, because the budget belongs to the turn and not to a
  // single tool.
  auto context = context_with(std::nullopt, 1);
  auto probe = new_probe_tool(context);

  // Refused for its answer `Z`, which is no option. The budget stays at 1, so a question with a
  // mistake in it can be corrected and posed again.
  EXPECT_TRUE(run_tool(*probe, invalid).is_error);
  EXPECT_EQ(budget(*context), 1u);
  EXPECT_FALSE(pending(*context));

  // This takes the budget from 1 to 0 and is the only call on this context that may spend it.
  auto first = run_tool(*probe, valid);
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(budget(*context), 0u);
  EXPECT_TRUE(pending(*context));

  // The probe spent the last question, yet recall and ask_user_question are refused as well. The
  // same probe handle is used again, so its earlier success gives it no exception.
  for (auto tool : {probe, new_recall_tool(context), new_ask_user_question_tool(context)}) {
    auto spent = run_tool(*tool, tool->name() == "recall" ? j(R"({"question":"Q","correctAnswer":"A"})") : valid);
    EXPECT_TRUE(spent.is_error);
    EXPECT_EQ(output_text(spent), kQuestionBudgetSpentText);
    EXPECT_TRUE(spent.details.is_null());
  }
  // The count is unsigned: a subtraction at 0 would wrap round to a huge budget, so refused calls
  // must not touch it.
  EXPECT_EQ(budget(*context), 0u);

  // A spent budget refuses before anything is pending.
  auto fresh = context_with(std::nullopt, 0);
  EXPECT_EQ(output_text(run_tool(*new_probe_tool(fresh), valid)), kQuestionBudgetSpentText);
  EXPECT_FALSE(pending(*fresh));

  // Without a budget (teaching), any number of questions are posed.
  auto teaching = context_with(seven_node_plan());
  auto quiz = new_quiz_tool(teaching);
  // `energy` is the sixth node, beyond the five that an error would list, so a match here shows
  // that the whole plan is searched.
  Json tagged = valid;
  tagged["nodeId"] = "energy";
  // Each posed quiz leaves question_pending set on this context and the next one is still posed,
  // so a pending question does not by itself block another.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(run_tool(*quiz, tagged).is_error);
  // Checks that the optional is still empty, not that it holds 0: posing without a limit must not
  // create a budget.
  EXPECT_FALSE(budget(*teaching));
}

// The signal is already cancelled when the call starts, so a tool that looked at it would have had
// every chance to stop.
TEST(QuestionTools, ACancelledSignalDoesNotStopTheCall) {
  base::CancelSignal cancel;
  cancel.cancel();
  auto output = run_tool(*new_recall_tool(context_with(std::nullopt)), j(R"({"question":"Q","correctAnswer":"A"})"), cancel);
  EXPECT_EQ(output_text(output), kPosed);
}

TEST(QuestionTools, DeclareTheirNamesKindsAndSchemas) {
  auto context = context_with(std::nullopt);
  // Holds the handle itself, which keeps the tool alive while its row is checked.
  struct Expect {
    corvanel::tools::ToolHandle tool;
    const char* name;
    std::vector<std::string> required;
  };
  for (const auto& [tool, name, required] : std::vector<Expect>{
           {new_probe_tool(context), "probe", {"question", "options", "explanation", "correctAnswer"}},
           {new_quiz_tool(context), "quiz", {"type", "nodeId", "question", "options", "explanation", "correctAnswer"}},
           {new_recall_tool(context), "recall", {"question", "correctAnswer"}},
           {new_explain_tool(context), "explain", {"type", "nodeId", "question", "correctAnswer"}},
           {new_ask_user_question_tool(context), "ask_user_question", {"question"}},
       }) {
    EXPECT_EQ(tool->name(), name);
    EXPECT_EQ(tool->kind(), corvanel::tools::ToolKind::learner_interactive);
    EXPECT_TRUE(tool->flag());
    EXPECT_EQ(tool->timeout(), std::chrono::seconds(30));
    Json schema = tool->input_schema();
    // JSON arrays compare element by element, so the order of the required names matters as well
    // as the set.
    EXPECT_EQ(schema["required"], Json(required)) << name;
    // Without this keyword the schema lets unknown keys through, so an extra argument from the
    // model is not a validation error.
    EXPECT_FALSE(schema.contains("additionalProperties"));
    // Asking again must give an equal schema: building it may not depend on earlier calls.
    EXPECT_EQ(schema, tool->input_schema());
  }
  // With true the schema carries type and nodeId, as the quiz needs them; the probe requires
  // neither.
  Json quiz = choice_tool_schema(true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : quiz["properties"].items()) keys.push_back(key);
  // The keys are collected in the order the schema lists them. multiSelect and details appear here
  // but not among the required names above, so they are optional.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "nodeId", "question", "options", "multiSelect", "explanation", "correctAnswer", "details"}));
  EXPECT_EQ(quiz["properties"]["type"]["enum"], j(R"(["predict","check"])"));
  EXPECT_EQ(quiz["properties"]["options"]["minItems"], 2);
  EXPECT_EQ(quiz["properties"]["options"]["items"]["required"], j(R"(["label"])"));
  // Equality with the bare type shows that this label carries no description or other keyword.
  EXPECT_EQ(ask_user_question_schema()["properties"]["options"]["items"]["properties"]["label"], j(R"({"type":"string"})"));
}

TEST(QuestionTools, DescriptionsEndWithTheirExampleCall) {
  // No plan on purpose: the descriptions can be read without one, but the quiz and explain
  // examples would be refused, so only the other three are run below.
  auto context = context_with(std::nullopt);
  struct Expect {
    corvanel::tools::ToolHandle tool;
    std::string opening;
    std::string heading;
    std::vector<std::string> keys;
  };
  const std::string tagged = "Example call (the nodeId here is illustrative — copy real ids from your session's plan):\n";
  for (const auto& [tool, opening, heading, keys] : std::vector<Expect>{
           {new_probe_tool(context), "Pose one graded multiple-choice question.", "Example call:\n",
            {"question", "options", "explanation", "correctAnswer"}},
           {new_quiz_tool(context), "Pose one graded multiple-choice question about a plan node.", tagged,
            {"type", "nodeId", "question", "options", "explanation", "correctAnswer"}},
           {new_recall_tool(context), "Pose one graded free-recall question.", "Example call:\n", {"question", "correctAnswer"}},
           {new_explain_tool(context), "Pose one graded free-recall question about a plan node.", tagged,
            {"type", "nodeId", "question", "correctAnswer"}},
           {new_ask_user_question_tool(context),
            "Ask the learner one UNGRADED question: a preference, a decision, the goal or scope, or a genuine fork with "
            "no right answer.",
            "Example call:\n", {"question", "options"}},
       }) {
    // Kept in a local string because the view taken from it below must not outlive its text.
    const std::string description = tool->description();
    EXPECT_TRUE(description.starts_with(opening)) << description;
    // Searching for the blank line together with the heading keeps an earlier mention of the words
    // inside a paragraph from matching.
    auto at = description.find("\n\n" + heading);
    ASSERT_NE(at, std::string::npos) << description;
    // Skips the two newlines and the heading, then parses everything up to the end. Text added
    // after the example would therefore break the parse, which is how the test holds the example
    // in last place.
    auto example = base::parse_json(std::string_view(description).substr(at + 2 + heading.size()));
    ASSERT_TRUE(example) << description;
    std::vector<std::string> found;
    for (const auto& [key, value] : example->items()) found.push_back(key);
    // Compares the order too, so the example shows its keys in the order listed here.
    EXPECT_EQ(found, keys) << tool->name();
    // The example itself passes the tool's own checks, apart from the illustrative node.
    if (!tool->name().starts_with("quiz") && tool->name() != "explain") {
      EXPECT_FALSE(run_tool(*tool, *example).is_error) << tool->name();
    }
  }
  EXPECT_NE(new_quiz_tool(context)->description().find(R"("nodeId": "newtons-second-law")"), std::string::npos);
  EXPECT_NE(new_explain_tool(context)->description().find(R"("nodeId": "binary-search")"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::agents::tools
