/*
 * Pins how open-response questions are set, graded and looked up, by feeding small JSON builders
 * into tables of cases. Rubric checking appends to a list the caller owns and returns the parsed
 * criteria, which grade checking then takes as its measure; the transcript lookup joins the two by
 * reading a stored call, its answer and any later grade. Problem lists are compared whole, so the
 * wording, the order and the point where checking stops are all part of the contract. The last
 * test removes model answers from a record in place and compares the resulting arguments as text.
 */
#include "store/learning/open_response.h"
#include "store/learning/rubric.h"

#include "base/json_write.h"
#include "store/session/record_json.h"
#include "support/files.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::store::learning {
namespace {

using testing::assistant;
using testing::session_with;
using testing::tool_call;
using testing::tool_result;

// The default descriptor is not blank, so a case that is about labels or names does not also trip
// the descriptor check.
Json level(std::string label, std::string descriptor = "does it") {
  return Json{{"label", std::move(label)}, {"descriptor", std::move(descriptor)}};
}

Json criterion(std::string name, std::vector<Json> levels) {
  return Json{{"criterion", std::move(name)}, {"levels", Json(std::move(levels))}};
}

// Two levels is the smallest number a criterion may have, which makes this the shortest criterion
// that validates.
Json two_levels(std::string name) { return criterion(std::move(name), {level("Good"), level("Weak")}); }

// Starts the list with one entry of its own to show that validate_rubric appends to what it is
// given and judges success by what it adds, not by whether the list is empty. A valid rubric
// therefore ends with size 1 and a value; one problem gives size 2 and no value.
std::vector<std::string> rubric_problems(const Json& rubric) {
  std::vector<std::string> problems{"earlier problem"};
  auto criteria = validate_rubric(rubric, problems);
  EXPECT_EQ(criteria.has_value(), problems.size() == 1) << rubric.dump();
  // The seed goes before the return, so the tables list just the problems of the rubric under
  // test.
  problems.erase(problems.begin());
  return problems;
}

TEST(OpenResponseKind, TrimmedAndCaseSensitive) {
  EXPECT_EQ(parse_open_response_kind("short"), OpenResponseKind::short_answer);
  // The trailing character is a no-break space, two bytes in UTF-8, so trimming has to know
  // Unicode spaces and not just ASCII ones.
  EXPECT_EQ(parse_open_response_kind(" essay\u00a0"), OpenResponseKind::essay);
  // The last text begins with a valid kind, which shows that the whole trimmed text must match and
  // not a prefix of it.
  for (const char* text : {"Short", "ESSAY", "", "long", "short essay"}) EXPECT_FALSE(parse_open_response_kind(text)) << text;
  EXPECT_EQ(default_word_guide(OpenResponseKind::short_answer).max, 150u);
  EXPECT_EQ(default_word_guide(OpenResponseKind::essay).min, 300u);
  EXPECT_EQ(answer_word_cap(OpenResponseKind::essay), 2000u);
}

TEST(RubricValidation, ReportsEveryProblemInOrder) {
  struct Case {
    const char* name;
    Json rubric;
    std::vector<std::string> problems;
  };
  // The names C0 to C6 differ and each criterion is valid by itself, so the count above 5 is the
  // one thing left to report.
  std::vector<Json> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(two_levels("C" + std::to_string(i)));
  // Positions in messages count from 1. Checking goes on after a problem where it can: a lone
  // level is still examined for its descriptor, giving two problems. It stops where nothing useful
  // could be named: the third nameless criterion has the number 3 for levels, and the unlabelled
  // level has an empty descriptor, yet neither is reported. Repeats are quoted in the later
  // spelling after trimming, so ` thesis ` after `Thesis` is reported as `thesis`. Text that does
  // not parse gets the same message as a value that is not an array.
  const std::vector<Case> cases{
      {"not an array", Json{{"criterion", "x"}}, {"rubric must be an array of {criterion, levels: [{label, descriptor}]}"}},
      {"null", nullptr, {"rubric must be an array of {criterion, levels: [{label, descriptor}]}"}},
      {"a text that is not JSON", "[not json", {"rubric must be an array of {criterion, levels: [{label, descriptor}]}"}},
      {"empty", Json::array(), {"rubric must name at least one criterion (or be omitted for the default)"}},
      {"seven criteria", Json(seven), {"rubric has 7 criteria; the most is 5"}},
      {"a criterion without a name",
       Json::array({two_levels("A"), criterion("  ", {level("x"), level("y")}), Json{{"levels", 3}}}),
       {"rubric criterion 2 has no name", "rubric criterion 3 has no name"}},
      {"a repeated name, compared ignoring ASCII case",
       Json::array({two_levels("Thesis"), two_levels(" thesis ")}),
       {"rubric criterion `thesis` appears twice"}},
      {"levels not an array", Json::array({Json{{"criterion", "A"}, {"levels", Json::object()}}}),
       {"rubric criterion `A` needs a levels array of {label, descriptor}"}},
      {"one level whose descriptor is blank", Json::array({criterion("A", {level("Only", " ")})}),
       {"rubric criterion `A` needs at least 2 levels", "level `Only` of `A` has no descriptor"}},
      {"a level without a label is not examined further",
       Json::array({criterion("A", {level("Good"), Json{{"descriptor", ""}}, level("good")})}),
       {"level 2 of `A` has no label", "level `good` appears twice in `A`"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rubric_problems(c.rubric), c.problems) << c.name;
}

// Trimmed names matter beyond display, because grades are later matched against these strings and
// stored with their wording.
TEST(RubricValidation, ReadsTrimmedNamesAndLabelsFromAnArrayOrItsText) {
  Json rubric = Json::array({criterion(" Thesis ", {level(" Strong"), level("Missing ")}), two_levels("Evidence")});
  std::vector<std::string> problems;
  auto criteria = validate_rubric(rubric, problems);
  ASSERT_TRUE(criteria);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(*criteria, (std::vector<RubricCriterion>{{"Thesis", {"Strong", "Missing"}}, {"Evidence", {"Good", "Weak"}}}));

  // A rubric may arrive as a string holding JSON, here with leading spaces; it must parse to the
  // same criteria as the array itself. The problem list is reused, which works because the first
  // call left it empty.
  auto from_text = validate_rubric(Json("  " + rubric.dump()), problems);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_text, *criteria);

  // The levels of a single criterion may be JSON text too, even when the rubric around them is a
  // real array.
  Json levels_as_text = Json::array({Json{{"criterion", "A"}, {"levels", Json::array({level("x"), level("y")}).dump()}}});
  EXPECT_TRUE(validate_rubric(levels_as_text, problems));
}

// Built-in rubrics go through the same validator as supplied ones, so a new family or criterion
// has to respect the limits on criteria and levels as well. The argument family's four criteria
// leave room for one more.
TEST(DefaultRubric, EachFamilyValidatesWithThreeLevels) {
  struct Case {
    RubricFamily family;
    std::vector<std::string> names;
  };
  for (const auto& [family, names] : std::vector<Case>{
           {RubricFamily::argument, {"Thesis", "Evidence", "Reasoning", "Counter-argument"}},
           {RubricFamily::explanation, {"Accuracy", "Explanation", "Application"}},
           {RubricFamily::problem_solving, {"Correctness", "Reasoning", "Clarity"}},
       }) {
    std::vector<std::string> problems;
    auto criteria = validate_rubric(default_rubric(family), problems);
    ASSERT_TRUE(criteria) << ::testing::PrintToString(problems);
    std::vector<std::string> got;
    for (const auto& c : *criteria) {
      got.push_back(c.criterion);
      // The shared level names are compared in order, from best to worst, for each criterion of
      // each family.
      EXPECT_EQ(c.levels, (std::vector<std::string>{"Strong", "Developing", "Missing"}));
    }
    EXPECT_EQ(got, names);
  }
  // A byte that names no family falls back to problem_solving and does not fail, so reading an
  // unknown value still yields a usable rubric.
  EXPECT_EQ(default_rubric(rubric_family_from_byte(255)), default_rubric(RubricFamily::problem_solving));
  EXPECT_EQ(default_rubric(rubric_family_from_byte(1)), default_rubric(RubricFamily::explanation));
  // Comparing the dumped text and not the values also fixes the key order: criterion before
  // levels, and label before descriptor.
  EXPECT_EQ(default_rubric(RubricFamily::argument)[0].dump(),
            R"({"criterion":"Thesis","levels":[)"
            R"({"label":"Strong","descriptor":"States a clear, arguable position that answers the question asked."},)"
            R"({"label":"Developing","descriptor":"Takes a position, but it is vague, drifts from the question, or only restates it."},)"
            R"({"label":"Missing","descriptor":"No position can be identified."}]})");
  EXPECT_EQ(default_rubric(RubricFamily::argument)[1]["levels"][0]["descriptor"],
            "Backs the position with accurate, specific evidence \u2014 sources, examples, data \u2014 used fairly.");
}

// The built-in rubrics byte for byte, as the stored open_response call carries them.
TEST(DefaultRubric, GoldenFiles) {
  for (const auto& [family, file] : std::vector<std::pair<RubricFamily, const char*>>{
           {RubricFamily::argument, "default_rubric_argument.json"},
           {RubricFamily::explanation, "default_rubric_explanation.json"},
           {RubricFamily::problem_solving, "default_rubric_problem_solving.json"},
       }) {
    // The encoder's output has no final newline while the golden files end with one, so it is
    // added here. A change to any descriptor, to the indentation or to the key order needs the
    // matching golden file updated along with it.
    EXPECT_EQ(base::encode_json_pretty(default_rubric(family)) + "\n",
              corvanel::testing::read_file(std::filesystem::path(CORVANEL_STORE_GOLDEN_DIR) / file))
        << file;
  }
}

// The rubric that the grade tests measure against. Reasoning has no Developing level on purpose:
// the same word is valid for Thesis and Evidence but not there, which shows that levels are looked
// up per criterion and not in one common set.
const std::vector<RubricCriterion> kRubric{
    {"Thesis", {"Strong", "Developing", "Missing"}},
    {"Evidence", {"Strong", "Developing", "Missing"}},
    {"Reasoning", {"Strong", "Missing"}},
};

Json entry(std::string criterion, std::string level, std::string feedback = "You said X.") {
  return Json{{"criterion", std::move(criterion)}, {"level", std::move(level)}, {"feedback", std::move(feedback)}};
}

// The defaults form a valid overall and summary, so a case that varies the criteria gets no other
// problems. The overall comes before the summary in the parameters but after it in the JSON; both
// are strings, so swapping them would still compile.
Json grade(Json criteria, std::string overall = "good", std::string summary = "Well argued.") {
  return Json{{"criteria", std::move(criteria)}, {"summary", std::move(summary)}, {"overall", std::move(overall)}};
}

TEST(GradeValidation, ReportsEveryProblemInOrder) {
  struct Case {
    const char* name;
    Json grade;
    bool not_sure;
    std::vector<std::string> problems;
  };
  // A complete, valid set of entries, for the cases where the fault lies in the overall, the
  // summary or the not-sure rule.
  const Json full = Json::array({entry("Thesis", "Strong"), entry("Evidence", "Strong"), entry("Reasoning", "Strong")});
  // Problems come in the order criteria, overall, summary. If the criteria are not an array or are
  // empty, that one message stands in for the list of missing names. An entry with an unknown
  // level does not count as graded: Thesis at Excellent is reported once for the level and again
  // as missing. Blank feedback is reported, but the criterion still counts as graded. A repeat
  // such as THESIS is named in the rubric's spelling, while an unknown name is quoted trimmed.
  const std::vector<Case> cases{
      {"criteria not an array", grade(Json{{"criterion", "Thesis"}}), false,
       {"criteria must be an array of {criterion, level, feedback}"}},
      {"criteria missing, nothing else given", Json::object(), false,
       {"criteria must be an array of {criterion, level, feedback}", "overall must be one of good, partial or miss",
        "summary must not be empty"}},
      {"grading nothing is refused", grade(Json::array()), false, {"criteria must list at least one criterion"}},
      {"an unknown criterion",
       grade(Json::array({entry("Thesis", "Strong"), entry(" Style ", "Strong"), entry("Evidence", "Strong"),
                          entry("Reasoning", "Strong")})),
       false,
       {"criterion `Style` is not in the rubric; its criteria are Thesis, Evidence, Reasoning"}},
      {"graded twice",
       grade(Json::array({entry("Thesis", "Strong"), entry("THESIS", "Missing"), entry("Evidence", "Strong"),
                          entry("Reasoning", "Strong")})),
       false,
       {"criterion `Thesis` is graded twice \u2014 grade each exactly once"}},
      {"a level that is not the criterion's also leaves it missing",
       grade(Json::array({entry("Thesis", "Excellent"), entry("Evidence", "Strong"), entry("Reasoning", "Developing")})),
       false,
       {"level `Excellent` is not a level of `Thesis`; its levels are Strong, Developing, Missing",
        "level `Developing` is not a level of `Reasoning`; its levels are Strong, Missing",
        "criteria missing from the grade: Thesis, Reasoning"}},
      {"blank feedback still grades the criterion",
       grade(Json::array({entry("Thesis", "Strong", "  "), entry("Evidence", "Strong"), entry("Reasoning", "Strong")})),
       false,
       {"criterion `Thesis` needs feedback"}},
      {"a capital letter in overall", grade(full, "Good"), false, {"overall must be one of good, partial or miss"}},
      {"not sure must be a miss", grade(full, "partial"), true,
       {"the learner answered 'not sure' or left the answer empty, so overall must be `miss`"}},
      {"blank summary", grade(full, "good", " \n"), false, {"summary must not be empty"}},
      {"criteria as JSON text with a missing criterion",
       grade(Json(" " + Json::array({entry("Thesis", "Strong")}).dump())), false,
       {"criteria missing from the grade: Evidence, Reasoning"}},
  };
  for (const auto& c : cases) {
    auto result = validate_grade(c.grade, kRubric, c.not_sure);
    // Stops the test if a grade is unexpectedly accepted, because the next line reads the error,
    // which an accepted grade does not have.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.problems) << c.name;
  }
}

// Entries are matched to the rubric after trimming and without regard to case, then written back
// in the rubric's order and spelling. Here they arrive as reasoning, THESIS, Evidence and leave as
// Thesis, Evidence, Reasoning, with `developing ` stored as `Developing`.
TEST(GradeValidation, GivesRubricOrderAndWordingAndCapsTheVerdict) {
  auto result = validate_grade(
      grade(Json::array({entry(" reasoning", "strong", " Step two follows. "), entry("THESIS", "developing "),
                         entry("Evidence", "Strong")}),
            " good ", "  Solid.  "),
      kRubric, false);
  ASSERT_TRUE(result) << ::testing::PrintToString(result.error());
  // The size is asserted first because the lines below index up to element 2.
  ASSERT_EQ(result->criteria.size(), 3u);
  EXPECT_EQ(result->criteria[0].criterion, "Thesis");
  EXPECT_EQ(result->criteria[0].level, "Developing");
  EXPECT_EQ(result->criteria[2].criterion, "Reasoning");
  EXPECT_EQ(result->criteria[2].level, "Strong");
  EXPECT_EQ(result->criteria[2].feedback, "Step two follows.");
  EXPECT_EQ(result->summary, "Solid.");
  EXPECT_EQ(result->overall, "good");
  EXPECT_EQ(graded_criteria_to_json(result->criteria)[0].dump(),
            R"({"criterion":"Thesis","level":"Developing","feedback":"You said X."})");

  struct Case {
    const char* overall;
    std::vector<std::string> levels;  // Thesis, Evidence, Reasoning
    const char* capped;
  };
  // The levels can lower the overall but not raise it. One criterion at Missing brings good down
  // to partial and leaves partial as it is; with all three at Missing both become miss. A miss
  // stays a miss even when each level is Strong.
  for (const auto& c : std::vector<Case>{
           {"good", {"Strong", "Strong", "Strong"}, "good"},
           {"good", {"Strong", "Missing", "Strong"}, "partial"},
           {"partial", {"Strong", "Missing", "Strong"}, "partial"},
           {"good", {"Missing", "Missing", "Missing"}, "miss"},
           {"partial", {"Missing", "Missing", "Missing"}, "miss"},
           {"miss", {"Strong", "Strong", "Strong"}, "miss"},
       }) {
    auto capped = validate_grade(grade(Json::array({entry("Thesis", c.levels[0]), entry("Evidence", c.levels[1]),
                                                    entry("Reasoning", c.levels[2])}),
                                       c.overall),
                                 kRubric, false);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->overall, c.capped) << c.overall << " " << ::testing::PrintToString(c.levels);
  }
  // With no graded criteria there is nothing to cap by. Without this case, a test for "all are
  // missing" would hold for an empty list and turn good into miss.
  EXPECT_EQ(cap_overall("good", kRubric, {}), "good");
  // The not-sure flag restricts the overall alone: criteria graded Strong are accepted next to it
  // as long as the overall is miss.
  EXPECT_TRUE(validate_grade(grade(Json::array({entry("Thesis", "Strong"), entry("Evidence", "Strong"),
                                                entry("Reasoning", "Missing")}),
                                   "miss"),
                             kRubric, true));
}

// An open_response call with its answer, as the turn stores them.
std::vector<Json> answered(std::string call_id, Json details, Json arguments = nullptr, std::string stop = "toolUse",
                           bool error = false) {
  // Null means that no arguments were given, so a valid question is filled in. Its model answer
  // and node id are padded with spaces so that a reader can be seen to trim them. A case that
  // wants a call without a rubric must pass an object that lacks one, not null.
  if (arguments.is_null())
    arguments = Json{{"kind", "short"}, {"prompt", "Why?"}, {"rubric", Json::array({two_levels("Accuracy")})},
                     {"modelAnswer", " Because. "}, {"nodeId", " n1 "}};
  return {assistant("a_" + call_id, {tool_call(call_id, "open_response", std::move(arguments))}, std::move(stop)),
          tool_result("r_" + call_id, call_id, "open_response", std::move(details), error)};
}

// Keeps the groups in the order given, which matters because the lookup depends on which question
// is newer.
std::vector<Json> concat(std::initializer_list<std::vector<Json>> parts) {
  std::vector<Json> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(AnsweredOpenResponse, FindsTheNewestAnsweredUngradedQuestion) {
  const Json answer{{"text", "Because of X."}, {"confidence", 70}};
  // What ties a grade to its question is forCallId in the details of the grade's result; the
  // grade_response call is built without arguments.
  const std::vector<Json> graded{assistant("a_g", {tool_call("g1", "grade_response")}),
                                 tool_result("r_g", "g1", "grade_response", Json{{"ok", true}, {"forCallId", "o1"}})};
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::optional<std::string> expected;
  };
  // The search goes back past a question that has no answer but stops at the newest one that has.
  // So o1 is found behind an unanswered o2, yet nothing is found when o2 was dismissed, although
  // o1 is still ungraded. Dismissal needs the boolean true, an error result is no answer, and a
  // refused grade leaves the question waiting. A question whose rubric is absent or does not
  // validate is not offered for grading.
  const std::vector<Case> cases{
      {"none posed", {}, {}},
      {"posed, not answered", {assistant("a1", {tool_call("o1", "open_response")})}, {}},
      {"answered", answered("o1", answer), "o1"},
      {"graded", concat({answered("o1", answer), graded}), {}},
      {"a refused grade leaves it pending",
       concat({answered("o1", answer),
               {assistant("a_g", {tool_call("g1", "grade_response")}),
                tool_result("r_g", "g1", "grade_response", Json{{"forCallId", "o1"}}, true)}}),
       "o1"},
      {"the newest answered one decides, even when dismissed",
       concat({answered("o1", answer), answered("o2", Json{{"dismissed", true}})}),
       {}},
      {"a dismissal given as text is no dismissal", answered("o1", Json{{"dismissed", "true"}, {"text", "x"}}), "o1"},
      {"an older answered question behind a newer unanswered one",
       concat({answered("o1", answer), {assistant("a2", {tool_call("o2", "open_response")})}}),
       "o1"},
      {"an error answer", answered("o1", answer, nullptr, "toolUse", true), {}},
      {"a question in an aborted turn is never considered", answered("o1", answer, nullptr, "aborted"), {}},
      {"an invalid rubric", answered("o1", answer, Json{{"rubric", Json::array()}}), {}},
      {"no rubric at all", answered("o1", answer, Json{{"prompt", "Why?"}}), {}},
  };
  for (const auto& c : cases) {
    auto found = answered_open_response(session_with(c.messages));
    EXPECT_EQ(found ? std::optional(found->for_call_id) : std::nullopt, c.expected) << c.name;
  }
}

// The expected values are the defaults that answered() fills in, after trimming.
TEST(AnsweredOpenResponse, ReadsTheQuestionAndTheAnswer) {
  auto found = answered_open_response(session_with(answered("o1", Json{{"text", " Because of X. "}})));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->criteria, (std::vector<RubricCriterion>{{"Accuracy", {"Good", "Weak"}}}));
  EXPECT_EQ(found->model_answer, "Because.");
  EXPECT_EQ(found->node_id, "n1");
  EXPECT_EQ(found->rubric, Json::array({two_levels("Accuracy")}));
  EXPECT_FALSE(found->not_sure);

  // A rubric stored as text is handed back parsed, so callers get an array in either form. Absent
  // values differ by field: a missing model answer reads as an empty string, while a blank node id
  // reads as no id at all.
  const Json rubric_text = Json(Json::array({two_levels("Accuracy")}).dump());
  auto bare = answered_open_response(
      session_with(answered("o1", Json{{"text", "x"}}, Json{{"rubric", rubric_text}, {"nodeId", "  "}})));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->model_answer, "");
  EXPECT_FALSE(bare->node_id);
  EXPECT_EQ(bare->rubric, Json::array({two_levels("Accuracy")}));

  // Each of these still counts as an answered question, but as not sure: no details, blank text,
  // text that is not a string, or dontKnow set. The flag wins over the text, as the third case has
  // a real answer `x` beside it.
  for (const Json& details : {Json(nullptr), Json{{"text", "  "}}, Json{{"text", "x"}, {"dontKnow", true}},
                              Json{{"text", 3}}, Json::object()}) {
    auto open = answered_open_response(session_with(answered("o1", details)));
    ASSERT_TRUE(open) << details.dump();
    EXPECT_TRUE(open->not_sure) << details.dump();
  }
}

TEST(StripModelAnswers, RemovesItFromOpenResponseCallsOnly) {
  const Json arguments = Json::parse(R"({"kind":"short","modelAnswer":"secret","prompt":"Why?","nodeId":"n1"})");
  // The quiz call has the same arguments as the first open_response, so a difference between the
  // two results comes from the tool name alone. The remaining calls hold their arguments as text:
  // one an object, one not JSON, one an array that merely contains the key's name.
  auto record = session_with({
      testing::user("u1", "hello"),
      assistant("a1", {tool_call("o1", "open_response", arguments), tool_call("q1", "quiz", arguments),
                       tool_call("o2", "open_response", Json(R"( {"modelAnswer":"secret","kind":"essay"})")),
                       tool_call("o3", "open_response", Json("not json")),
                       tool_call("o4", "open_response", Json(R"(["modelAnswer"])")),
                       tool_call("o5", "open_response", Json::parse(R"({"prompt":"p","modelAnswer":"s"})"))}),
  });
  // Taken before the call below, which changes the record in place.
  const Json user_before = session::stored_message_to_json_value(record.messages[0]);
  strip_model_answers(record);
  EXPECT_EQ(session::stored_message_to_json_value(record.messages[0]), user_before);
  const auto& blocks = std::get<session::AssistantMessage>(record.messages[1]).content;
  auto arguments_of = [&](std::size_t i) { return std::get<session::ToolCallBlock>(blocks[i]).arguments.dump(); };
  // The last key takes the removed key's place.
  EXPECT_EQ(arguments_of(0), R"({"kind":"short","nodeId":"n1","prompt":"Why?"})");
  // The dump is compared in full, so the quiz call must keep its modelAnswer and its key order
  // too.
  EXPECT_EQ(arguments_of(1), arguments.dump());
  // Text that parses to an object is replaced by that object without the key, so the arguments are
  // no longer a string afterwards.
  EXPECT_EQ(arguments_of(2), R"({"kind":"essay"})");
  // Text that is not an object stays the string it was; the outer quotes come from dumping a JSON
  // string.
  EXPECT_EQ(arguments_of(3), R"("not json")");
  EXPECT_EQ(arguments_of(4), R"("[\"modelAnswer\"]")");
  // When the removed key is already the last one, no other key moves.
  EXPECT_EQ(arguments_of(5), R"({"prompt":"p"})");
}

}  // namespace
}  // namespace corvanel::store::learning
