/*
 * Exercises the two tools that pose an open question and grade its answer, both working on one
 * shared TurnToolContext. Posing sets question_pending there; grading needs a
 * pending_open_response, which the tests place in the state up front, and removes it on success.
 * The table tests build a fresh context per row, so no row sees what another left behind, while
 * the tests about repeated calls keep one context across them. Refusals are checked on two sides:
 * the text of the reply, and the state that must stay as it was.
 */
#include "agents/tools/open_response.h"

#include "run_tool.h"

#include <gtest/gtest.h>

namespace corvanel::agents::tools {
namespace {

using store::learning::OpenResponse;
using store::learning::RubricFamily;
using testing::run_tool;
using testing::output_text;

// Lowercases the id and accepts it if the result starts with "prop_". "PROP_A1" therefore resolves
// to "prop_a1", which differs from the input, and "n9" gives nullopt, so the tool can be seen to
// tell an inexact id from an unknown one.
class PropIdResolver final : public PropositionResolver {
 public:
  std::optional<std::string> resolve(std::string_view id) const override {
    std::string lower;
    // The shift covers ASCII A to Z alone and does not depend on the locale; other bytes pass
    // through unchanged.
    for (char c : id) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.starts_with("prop_")) return lower;
    return std::nullopt;
  }
};

// Builds nodes n1 to n<count> without edges: plan_of(3) holds n1, n2 and n3. The ids are what the
// nodeId rows match against; the shared title "Node" plays no part.
plan::PlanTree plan_of(int count) {
  plan::PlanTree plan;
  for (int i = 1; i <= count; ++i) plan.nodes.push_back({"n" + std::to_string(i), "Node", std::nullopt});
  plan.version = 1;
  return plan;
}

// With the defaults nothing stands in the way of a question: no ungraded answer, no plan and no
// active problem. The state is moved into the context, so what a tool changes is read back through
// with_state or a snapshot.
plan::TurnToolContextPtr context_with(std::optional<OpenResponse> pending = std::nullopt,
                                      std::optional<plan::PlanTree> plan = std::nullopt, bool problem_active = false) {
  plan::TurnToolState state;
  state.practice_problem_active = problem_active;
  state.pending_open_response = std::move(pending);
  state.plan = std::move(plan);
  return std::make_shared<plan::TurnToolContext>(std::move(state));
}

// Holds just the three required keys and passes as it stands, so a row that adds or overrides one
// key tests that key alone.
Json valid_question() {
  return Json{{"kind", "short"}, {"prompt", "Why did it happen?"}, {"modelAnswer", "Because of X; must name X."}};
}

// Takes the arguments by value, so calls can be nested: with(with(q, "kind", "essay"),
// "wordGuide", g) sets both keys and leaves q alone. An existing key is replaced and a new one
// added. A null value leaves the key present and null, which is a different input from an absent
// key.
Json with(Json arguments, std::string key, Json value) {
  arguments[key] = std::move(value);
  return arguments;
}

const std::string kPosed = "Question posed. The learner is answering it now; this turn ends here.";

TEST(OpenResponseTool, DescriptionAndSchemaDifferOnlyByTarget) {
  auto context = context_with();
  auto plan_tool = new_open_response_tool(NodeTarget::plan, context, std::make_shared<PropIdResolver>());
  auto prop_tool = new_open_response_tool(NodeTarget::proposition, context, nullptr);
  EXPECT_EQ(plan_tool->name(), "open_response");
  EXPECT_EQ(plan_tool->kind(), corvanel::tools::ToolKind::learner_interactive);
  EXPECT_TRUE(plan_tool->flag());

  // The descriptions are long, so they are probed at their start, at their end and at the passages
  // where the two targets part: the nodeId sentence, the sentence on `type` and the head of the
  // example call.
  const std::string plan_text = plan_tool->description();
  EXPECT_TRUE(plan_text.starts_with("Pose one question the learner answers in their own words, graded against a "
                                    "rubric: `kind: \"short\"` for a short answer (about 50\u2013150 words;"));
  EXPECT_NE(plan_text.find("argumentative. `nodeId` (optional) is the plan node the question is about, and `type` "
                           "(optional, default `check`) its role: `predict` before a card's lecture, `check` after "
                           "it. `rubric` lists"),
            std::string::npos);
  EXPECT_NE(plan_text.find("one question per turn.\n\nExample call (ids here are illustrative \u2014 copy real "
                           "ones):\n{\n  \"type\": \"check\",\n  \"nodeId\": \"causes-of-the-revolution\",\n  \"kind\": "
                           "\"short\",\n  \"prompt\": \"Historians still argue"),
            std::string::npos);
  const std::string prop_text = prop_tool->description();
  EXPECT_NE(prop_text.find("`nodeId` (optional) is the proposition id from the session context the answer exercises "
                           "\u2014 in a review session, the item's id exactly. `rubric`"),
            std::string::npos);
  EXPECT_NE(prop_text.find(":\n{\n  \"nodeId\": \"prop_8f2c\",\n  \"kind\": \"short\""), std::string::npos);
  EXPECT_TRUE(prop_text.ends_with("answer the rival reading.\"\n}"));

  // The example's model answer is one paragraph of 512 bytes.
  const auto start = prop_text.find("\"modelAnswer\": \"") + 16;
  // The 16 added to start skips the key, colon, space and opening quote. The 3 taken off here is
  // the closing quote, the newline and the brace that end the text. What is left is the value
  // alone, counted in bytes and not in characters.
  EXPECT_EQ(prop_text.size() - 3 - start, 512u);

  Json plan_schema = plan_tool->input_schema();
  Json prop_schema = prop_tool->input_schema();
  EXPECT_EQ(plan_schema["required"], Json::array({"kind", "prompt", "modelAnswer"}));
  // The keys are gathered by iterating because their order is part of the check; looking each one
  // up would pass in any order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan_schema["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "nodeId", "kind", "prompt", "rubric", "modelAnswer", "wordGuide"}));
  EXPECT_EQ(plan_schema["properties"]["nodeId"]["description"], "The plan node the question is about (optional).");
  EXPECT_EQ(prop_schema["properties"]["nodeId"]["description"],
            "The proposition id the answer exercises (optional; a review item's id exactly).");
  // "type" exists for the plan target alone, and "nodeId" is described differently for each
  // target. With those removed the remaining properties must be equal, so a change made to one
  // target's schema and not to the other's fails here.
  plan_schema["properties"].erase("type");
  plan_schema["properties"].erase("nodeId");
  prop_schema["properties"].erase("nodeId");
  EXPECT_EQ(plan_schema, prop_schema);
  EXPECT_EQ(prop_schema["properties"]["rubric"].dump(),
            R"({"type":"array","maxItems":5,"items":{"type":"object","properties":{"criterion":{"type":"string"},)"
            R"("levels":{"type":"array","minItems":2,"items":{"type":"object","properties":{"label":{"type":"string"},)"
            R"("descriptor":{"type":"string","description":"What an answer at this level does."}},)"
            R"("required":["label","descriptor"]},"description":"Best level first."}},"required":["criterion","levels"]},)"
            R"("description":"What the answer is graded on. Omit for the session's default rubric; tailor with at most 5 criteria."})");
  EXPECT_EQ(prop_schema["properties"]["wordGuide"].dump(),
            R"({"type":"object","properties":{"min":{"type":"integer"},"max":{"type":"integer"}},"required":["min","max"],)"
            R"("description":"The length to aim for, in words (defaults by kind)."})");
}

// Covers accepted and refused arguments. The word guide's cap follows the kind and is inclusive:
// {400, 400} passes for a short answer and {1, 401} does not, while an essay is refused at 2001.
// An unknown kind gives no cap to compare with, so the guide {0, 0} goes unreported there and the
// kind is the single problem.
TEST(OpenResponseTool, CallsOverATableOfArguments) {
  const std::string invalid = "Invalid tool input for tool open_response: ";
  // One call and its expected outcome. When resolver is false the factory gets a null pointer, and
  // a proposition id such as "whatever" is then accepted without a lookup.
  struct Case {
    const char* name;
    NodeTarget target;
    bool resolver;
    std::optional<plan::PlanTree> plan;
    Json arguments;
    std::string error;  // empty: posed
  };
  // A criterion with an empty level list, below the minimum of two. The message names the
  // criterion, so "A" has to show up in the expected text.
  Json bad_rubric = Json::array({Json{{"criterion", "A"}, {"levels", Json::array()}}});
  // Problems are listed as kind, prompt, modelAnswer, rubric, type, nodeId, whatever the order of
  // the keys in the call. Trimming differs by field: " essay " is a valid kind, but " check " is
  // refused as a type. A nodeId is trimmed before the lookup, so " n2 " finds n2, but it is
  // matched by case, so "N2" does not. A blank or non-text nodeId counts as not given. For an
  // unknown node the message shows five ids at most, here n1 to n5 out of seven.
  const std::vector<Case> cases{
      {"valid", NodeTarget::plan, false, std::nullopt, valid_question(), ""},
      {"spaced kind", NodeTarget::plan, false, std::nullopt, with(valid_question(), "kind", " essay "), ""},
      {"four faults in the fixed order", NodeTarget::plan, false, std::nullopt,
       Json{{"nodeId", "n1"}, {"type", " check "}, {"kind", "long"}, {"prompt", " "}, {"rubric", bad_rubric}},
       invalid + "kind must be \"short\" or \"essay\"; prompt must not be empty; modelAnswer is required: commit one "
                 "defensible answer and what a sound answer must include before the learner sees the question; "
                 "rubric criterion `A` needs at least 2 levels; type must be \"predict\" or \"check\" when given; no "
                 "plan map exists yet \u2014 omit nodeId, or author the plan first"},
      {"null rubric and type are not checked", NodeTarget::plan, false, std::nullopt,
       with(with(valid_question(), "rubric", nullptr), "type", nullptr), ""},
      {"word guide at the short cap", NodeTarget::plan, false, std::nullopt,
       with(valid_question(), "wordGuide", Json{{"min", 400}, {"max", 400}}), ""},
      {"word guide from zero", NodeTarget::plan, false, std::nullopt,
       with(valid_question(), "wordGuide", Json{{"min", 0}, {"max", 100}}),
       invalid + "wordGuide must be {min, max} with 1 \u2264 min \u2264 max \u2264 400 (the short cap), or omitted"},
      {"word guide reversed", NodeTarget::plan, false, std::nullopt,
       with(valid_question(), "wordGuide", Json{{"min", 200}, {"max", 100}}),
       invalid + "wordGuide must be {min, max} with 1 \u2264 min \u2264 max \u2264 400 (the short cap), or omitted"},
      {"word guide past the short cap", NodeTarget::plan, false, std::nullopt,
       with(valid_question(), "wordGuide", Json{{"min", 1}, {"max", 401}}),
       invalid + "wordGuide must be {min, max} with 1 \u2264 min \u2264 max \u2264 400 (the short cap), or omitted"},
      {"essay word guide", NodeTarget::plan, false, std::nullopt,
       with(with(valid_question(), "kind", "essay"), "wordGuide", Json{{"min", 1}, {"max", 2001}}),
       invalid + "wordGuide must be {min, max} with 1 \u2264 min \u2264 max \u2264 2000 (the essay cap), or omitted"},
      {"word guide not an object", NodeTarget::plan, false, std::nullopt, with(valid_question(), "wordGuide", "100"),
       invalid + "wordGuide must be {min, max} with 1 \u2264 min \u2264 max \u2264 400 (the short cap), or omitted"},
      {"fractional word guide", NodeTarget::plan, false, std::nullopt,
       with(valid_question(), "wordGuide", Json{{"min", 50.5}, {"max", 100}}),
       invalid + "wordGuide must be {min, max} with 1 \u2264 min \u2264 max \u2264 400 (the short cap), or omitted"},
      {"no word guide check with an invalid kind", NodeTarget::plan, false, std::nullopt,
       with(with(valid_question(), "kind", "Short"), "wordGuide", Json{{"min", 0}, {"max", 0}}),
       invalid + "kind must be \"short\" or \"essay\""},
      {"a blank nodeId is not checked", NodeTarget::plan, false, std::nullopt, with(valid_question(), "nodeId", "  "), ""},
      {"a nodeId of another type passes", NodeTarget::plan, false, std::nullopt, with(valid_question(), "nodeId", 12), ""},
      {"a plan node", NodeTarget::plan, false, plan_of(3), with(valid_question(), "nodeId", " n2 "), ""},
      {"a node of no plan lists the first five ids", NodeTarget::plan, false, plan_of(7),
       with(valid_question(), "nodeId", "N2"),
       invalid + "nodeId `N2` matches no node of the current plan; valid ids include n1, n2, n3, n4, n5 \u2014 copy one "
                 "exactly, or omit nodeId"},
      {"type is a plan argument only", NodeTarget::proposition, false, std::nullopt,
       with(valid_question(), "type", "other"), ""},
      {"any proposition without a resolver", NodeTarget::proposition, false, std::nullopt,
       with(valid_question(), "nodeId", "whatever"), ""},
      {"the exact proposition id", NodeTarget::proposition, true, std::nullopt,
       with(valid_question(), "nodeId", "prop_a1"), ""},
      {"an inexact proposition id", NodeTarget::proposition, true, std::nullopt,
       with(valid_question(), "nodeId", "PROP_A1"),
       invalid + "nodeId must be the proposition id exactly \u2014 use `prop_a1`"},
      {"an unknown proposition", NodeTarget::proposition, true, std::nullopt, with(valid_question(), "nodeId", " n9 "),
       invalid + "unknown nodeId `n9` \u2014 use a proposition id from the session context, or omit nodeId"},
  };
  // Each row gets its own context and tool. Otherwise the question_pending set by an accepted row
  // would still be set when a later refused row expects it to be false.
  for (const auto& c : cases) {
    auto context = context_with(std::nullopt, c.plan);
    auto tool = new_open_response_tool(c.target, context, c.resolver ? std::make_shared<PropIdResolver>() : nullptr);
    auto output = run_tool(*tool, c.arguments);
    // The flag is read from the context after the call, so a reply with the right text but the
    // wrong effect on the turn still fails the row.
    const bool pending = context->with_state([](const auto& state) { return state.question_pending; });
    if (c.error.empty()) {
      EXPECT_FALSE(output.is_error) << c.name << ": " << output_text(output);
      EXPECT_EQ(output_text(output), kPosed) << c.name;
      EXPECT_EQ(output.details, (Json{{"posed", true}})) << c.name;
      EXPECT_TRUE(pending) << c.name;
    } else {
      EXPECT_TRUE(output.is_error) << c.name;
      EXPECT_EQ(output_text(output), c.error) << c.name;
      EXPECT_TRUE(output.details.is_null()) << c.name;
      EXPECT_FALSE(pending) << c.name;
    }
  }
}

// An empty object lacks every required argument. Getting the message about the turn's state, and
// not the list of argument problems, shows that the state is looked at first.
TEST(OpenResponseTool, RefusesBeforeCheckingArguments) {
  auto practice = new_open_response_tool(NodeTarget::proposition, context_with(std::nullopt, std::nullopt, true), nullptr);
  auto output = run_tool(*practice, Json::object());
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output_text(output), "A practice problem is active \u2014 conclude it before posing an open response.");

  // A default-constructed OpenResponse is enough to block the next question: it is the presence of
  // the optional that counts, not what it holds.
  auto ungraded = new_open_response_tool(NodeTarget::plan, context_with(OpenResponse{}), nullptr);
  output = run_tool(*ungraded, Json::object());
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output_text(output),
            "The learner's last open response is still ungraded \u2014 grade it with grade_response first, then pose "
            "the next one.");

  // The first call sets question_pending, and the second is accepted all the same. What blocks a
  // question is an ungraded answer or an active problem, not a question already posed in the turn.
  auto again = new_open_response_tool(NodeTarget::plan, context_with(), nullptr);
  EXPECT_FALSE(run_tool(*again, valid_question()).is_error);
  EXPECT_FALSE(run_tool(*again, valid_question()).is_error);
}

// The function edits the arguments in place and returns whether it changed them, so each row
// checks both the flag and the resulting JSON.
TEST(OpenResponseCallDefaults, FillsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    Json arguments;
    RubricFamily family;
    bool changed;
    Json expected;
  };
  const Json mine = Json::array({Json{{"criterion", "Mine"}}});  // invalid, and still kept
  // Both default guides lie inside the caps that open_response accepts, 400 words for a short
  // answer and 2000 for an essay, so a filled-in guide passes its check.
  const Json short_guide{{"min", 50}, {"max", 150}};
  const Json essay_guide{{"min", 300}, {"max", 1000}};
  // The expected rubrics come from the store, so a change to their wording needs no edit here. Two
  // families are used to show that the argument selects the rubric.
  const auto argument_rubric = store::learning::default_rubric(RubricFamily::argument);
  const auto problem_rubric = store::learning::default_rubric(RubricFamily::problem_solving);
  // An absent or empty rubric is filled, as is an absent or null guide. A guide of 3 has the wrong
  // type but is present, so it stays and the flag is false. The kind is trimmed to choose the
  // guide, yet " short " keeps its spaces in the arguments. "Essay" matches no kind and so gets no
  // guide, while the rubric depends on the family and is still added.
  const std::vector<Case> cases{
      {"not an object", Json::array({1}), RubricFamily::argument, false, Json::array({1})},
      {"rubric and guide added", Json{{"kind", " short "}}, RubricFamily::argument, true,
       Json{{"kind", " short "}, {"rubric", argument_rubric}, {"wordGuide", short_guide}}},
      {"empty rubric replaced, essay guide", Json{{"kind", "essay"}, {"rubric", Json::array()}},
       RubricFamily::problem_solving, true,
       Json{{"kind", "essay"}, {"rubric", problem_rubric}, {"wordGuide", essay_guide}}},
      {"null guide filled", Json{{"kind", "essay"}, {"rubric", mine}, {"wordGuide", nullptr}},
       RubricFamily::argument, true, Json{{"kind", "essay"}, {"rubric", mine}, {"wordGuide", essay_guide}}},
      {"an invalid kind gets a rubric but no guide", Json{{"kind", "Essay"}}, RubricFamily::argument, true,
       Json{{"kind", "Essay"}, {"rubric", argument_rubric}}},
      {"the model's own values kept", Json{{"kind", "short"}, {"rubric", mine}, {"wordGuide", 3}},
       RubricFamily::argument, false, Json{{"kind", "short"}, {"rubric", mine}, {"wordGuide", 3}}},
  };
  // Each row is copied, not bound by reference, because the call writes into c.arguments and the
  // table is const.
  for (auto c : cases) {
    EXPECT_EQ(open_response_call_defaults(c.arguments, c.family), c.changed) << c.name;
    EXPECT_EQ(c.arguments, c.expected) << c.name;
  }
}

// An answered question as the grading tool finds it. Levels run from best to lowest, so "Missing"
// is the lowest for both criteria. "Evidence" has no "Developing" level, which the row about a
// wrong level relies on.
OpenResponse pending_question(bool not_sure = false, std::optional<std::string> node_id = "n1") {
  OpenResponse open;
  open.for_call_id = "call_7";
  // The names appear twice on purpose: a grade is matched against criteria, while rubric is the
  // JSON handed back unchanged in the details.
  open.criteria = {{"Thesis", {"Strong", "Developing", "Missing"}}, {"Evidence", {"Strong", "Missing"}}};
  open.rubric = Json::array({Json{{"criterion", "Thesis"}}, Json{{"criterion", "Evidence"}}});
  open.model_answer = "The ideas.";
  open.node_id = std::move(node_id);
  open.not_sure = not_sure;
  return open;
}

// The quotes inside the feedback have to come out escaped when the details are dumped.
Json entry(std::string criterion, std::string level) {
  return Json{{"criterion", std::move(criterion)}, {"level", std::move(level)}, {"feedback", "You wrote \"X\"."}};
}

// The summary is padded with spaces so that the details can show it trimmed. The criteria are
// passed as Json because one row sends them as text instead of an array.
Json grade_of(Json criteria, std::string overall) {
  return Json{{"criteria", std::move(criteria)}, {"summary", " A clear claim. "}, {"overall", std::move(overall)}};
}

TEST(GradeResponseTool, Declaration) {
  GradeResponseTool tool(context_with());
  EXPECT_EQ(tool.name(), "grade_response");
  EXPECT_EQ(tool.kind(), corvanel::tools::ToolKind::ordinary);
  EXPECT_TRUE(tool.flag());
  EXPECT_TRUE(tool.description().starts_with("Grade the learner's most recent open response against its rubric."));
  EXPECT_TRUE(tool.description().ends_with("Grade what they wrote; never round up."));
  Json schema = tool.input_schema();
  EXPECT_EQ(schema["required"], Json::array({"criteria", "summary", "overall"}));
  EXPECT_EQ(schema["properties"]["criteria"]["items"]["required"], Json::array({"criterion", "level", "feedback"}));
  EXPECT_EQ(schema["properties"]["overall"].dump(),
            R"({"type":"string","enum":["good","partial","miss"],)"
            "\"description\":\"good, partial or miss \u2014 it sets when this idea comes back in review.\"}");
}

// The levels bound the verdict. Strong and Missing sent with "good" become "partial", and two
// Missing sent with "partial" become "miss"; the call succeeds and the reply adds a sentence about
// the change. A learner who was not sure is handled differently: "partial" is refused outright.
// There "miss" is accepted even with both levels at Strong, so a low verdict is not raised to fit
// the levels.
TEST(GradeResponseTool, CallsOverATableOfArguments) {
  const std::string graded =
      "Graded. The learner now sees each criterion's level and feedback, your summary, and \u2014 behind a disclosure "
      "\u2014 your model answer. Do not restate the table in prose. After a miss, Repair: name where the reasoning "
      "broke and rebuild that step from what they already hold. Otherwise continue.";
  const std::string no_answer =
      "No answered open response is waiting for a grade \u2014 grade_response follows the learner's answer to "
      "open_response.";
  const std::string invalid = "Invalid tool input for tool grade_response: ";
  // The overall field also tells whether the row succeeds: it holds the verdict expected after any
  // adjustment, not the one that was sent.
  struct Case {
    const char* name;
    std::optional<OpenResponse> pending;
    Json arguments;
    std::string text;
    std::string overall;  // empty for an error
  };
  const Json both_strong = Json::array({entry("Thesis", "Strong"), entry("Evidence", "Strong")});
  // Names and levels match regardless of case and outer spaces, and entries may come in any order.
  // Json(both_strong.dump()) is a JSON string holding the array's text, and it is read like the
  // array itself. In the wrong-level row "Developing" belongs to Thesis and not to Evidence; the
  // entry does not count as a grade, so Evidence is also reported missing and one mistake gives
  // two problems.
  const std::vector<Case> cases{
      {"nothing pending", std::nullopt, grade_of(both_strong, "good"), no_answer, ""},
      {"good", pending_question(), grade_of(both_strong, " good "), graded, "good"},
      {"case and spaces in names and labels", pending_question(),
       grade_of(Json::array({entry(" evidence ", "STRONG"), entry("thesis", " developing")}), "partial"), graded,
       "partial"},
      {"criteria sent as JSON text", pending_question(), grade_of(Json(both_strong.dump()), "good"), graded, "good"},
      {"good with one criterion at its lowest level", pending_question(),
       grade_of(Json::array({entry("Thesis", "Strong"), entry("Evidence", "Missing")}), "good"),
       graded + " The overall verdict was set to `partial` to match the levels you gave.", "partial"},
      {"partial with every criterion at its lowest level", pending_question(),
       grade_of(Json::array({entry("Thesis", "Missing"), entry("Evidence", "Missing")}), "partial"),
       graded + " The overall verdict was set to `miss` to match the levels you gave.", "miss"},
      {"not sure graded miss", pending_question(true), grade_of(both_strong, "miss"), graded, "miss"},
      {"not sure graded partial", pending_question(true), grade_of(both_strong, "partial"),
       invalid + "the learner answered 'not sure' or left the answer empty, so overall must be `miss`", ""},
      {"a wrong level also leaves its criterion missing", pending_question(),
       grade_of(Json::array({entry("Thesis", "Strong"), entry("Evidence", "Developing")}), "good"),
       invalid + "level `Developing` is not a level of `Evidence`; its levels are Strong, Missing; criteria missing "
                 "from the grade: Evidence",
       ""},
      {"an empty grade is no grade", pending_question(), grade_of(Json::array(), "good"),
       invalid + "criteria must list at least one criterion", ""},
  };
  for (const auto& c : cases) {
    auto context = context_with(c.pending);
    // The tool is a temporary. The test holds its own pointer to the context, so the state can
    // still be inspected once the tool is gone.
    auto output = run_tool(GradeResponseTool(context), c.arguments);
    EXPECT_EQ(output_text(output), c.text) << c.name;
    EXPECT_EQ(output.is_error, c.overall.empty()) << c.name;
    // A refused grade leaves the question pending; a grade takes it.
    EXPECT_EQ(context->snapshot_pending_open_response().has_value(), c.pending && c.overall.empty()) << c.name;
    if (!c.overall.empty()) {
      // Compared with the adjusted verdict: for the row that sends "good" with Evidence at
      // Missing, the details must say "partial", in line with the added sentence.
      EXPECT_EQ(output.details["overall"], c.overall) << c.name;
    } else {
      EXPECT_TRUE(output.details.is_null()) << c.name;
    }
  }
}

TEST(GradeResponseTool, DetailsCarryTheGradeAndTheQuestion) {
  auto context = context_with(pending_question());
  GradeResponseTool tool(context);
  // The entries are sent in the reverse of the rubric's order and with "EVIDENCE" in capitals. The
  // details must list Thesis first and use the rubric's own spelling.
  auto output = run_tool(tool, grade_of(Json::array({entry("EVIDENCE", "Missing"), entry("Thesis", "Strong")}), "partial"));
  ASSERT_FALSE(output.is_error) << output_text(output);
  // Comparing the dumped text pins the order of the keys as well as their values. The call id,
  // rubric, model answer and node id come from the pending question, not from the arguments.
  EXPECT_EQ(output.details.dump(),
            R"({"ok":true,"forCallId":"call_7","criteria":[)"
            R"({"criterion":"Thesis","level":"Strong","feedback":"You wrote \"X\"."},)"
            R"({"criterion":"Evidence","level":"Missing","feedback":"You wrote \"X\"."}],)"
            R"("overall":"partial","summary":"A clear claim.",)"
            R"("rubric":[{"criterion":"Thesis"},{"criterion":"Evidence"}],"modelAnswer":"The ideas.","nodeId":"n1"})");

  // Grading twice in one turn: the second call finds nothing to grade.
  auto again = run_tool(tool, grade_of(Json::array({entry("Thesis", "Strong"), entry("Evidence", "Strong")}), "good"));
  EXPECT_TRUE(again.is_error);

  // Without a node id the key must be left out of the details, not written as null.
  auto untagged = context_with(pending_question(false, std::nullopt));
  auto bare = run_tool(GradeResponseTool(untagged),
                        grade_of(Json::array({entry("Thesis", "Strong"), entry("Evidence", "Strong")}), "good"));
  EXPECT_FALSE(bare.details.contains("nodeId"));

  // After the grade the next question may be posed in the same turn.
  auto ask = new_open_response_tool(NodeTarget::plan, context, nullptr);
  // This tool shares the context that was just graded. Had the grade left the answer in place, the
  // call would get the refusal about an ungraded response.
  EXPECT_FALSE(run_tool(*ask, valid_question()).is_error);
}

}  // namespace
}  // namespace corvanel::agents::tools
