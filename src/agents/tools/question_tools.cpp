/*
 * Poses questions to the learner: multiple choice and free recall, each in a probe and a teach
 * variant chosen by one flag, and ungraded questions. Every tool's text and schema are put
 * together from shared pieces, with a plan-node tag added in the teach variants. An answer() call
 * gathers the problems in its arguments and reports them in one reply; with none, it goes on to
 * `pose_question_output`, which spends the question budget and marks a question as pending.
 * Grading does not happen here: the code only makes sure that a usable answer was committed.
 */
#include "agents/tools/question_tools.h"

#include "agents/tools/input_schema.h"
#include "agents/tools/schema_parts.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"

#include <algorithm>

namespace corvanel::agents::tools {
namespace {

using corvanel::tools::ToolReply;

std::string trimmed(std::string_view text) { return std::string(base::trim(text)); }

// A missing member and one that is not a string both give the empty string, so callers need just
// one test for a blank label, value or node id.
std::string text_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

// ---- Descriptions ----

std::string with_example(std::string prose, std::string_view heading, const Json& example) {
  prose += "\n\n";
  prose += heading;
  prose += "\n";
  // Encoding the example as JSON shows the model the escaping a real call needs: the LaTeX `\SI`
  // appears with its backslash doubled.
  prose += base::encode_json_pretty(example);
  return prose;
}

constexpr std::string_view kExampleHeading = "Example call:";
constexpr std::string_view kTaggedExampleHeading =
    "Example call (the nodeId here is illustrative — copy real ids from your session's plan):";

// Gives the starting object for a teach-phase example. The functions below add their fields to it,
// so the tag is kept.
Json node_tag_example(std::string_view node_id) {
  Json example = Json::object();
  example["type"] = "check";
  example["nodeId"] = node_id;
  return example;
}

// Adds the question fields to whatever object it is given: an empty one for `probe`, a tagged one
// for `quiz`. The example should itself pass the checks in answer(), since the model is likely to
// copy its form.
Json choice_example_fields(Json example) {
  example["question"] =
      "A net force accelerates a cart of mass $\\SI{2}{kg}$ at $\\SI{3}{m/s^2}$. How large is the net force?\n\n"
      "Recall Newton's second law: $F = m \\cdot a$.";
  Json options = Json::array();
  // These options have no `value`, so each label is its own answer key.
  for (const char* label : {"$\\SI{6}{N}$", "$\\SI{1.5}{N}$", "$\\SI{5}{N}$"}) options.push_back(Json{{"label", label}});
  example["options"] = std::move(options);
  example["explanation"] =
      "$F = m \\cdot a = 2 \\cdot 3 = \\SI{6}{N}$. $\\SI{1.5}{N}$ divides the mass by the acceleration instead of "
      "multiplying them; $\\SI{5}{N}$ adds a mass to an acceleration, which have different units and cannot be added.";
  // Has to equal one of the labels above character for character; if a label is reworded, this
  // must follow.
  example["correctAnswer"] = "$\\SI{6}{N}$";
  return example;
}

// The answer is written out with its reasoning to show the model how full a commitment should be,
// as the free-recall prose demands.
Json recall_example_fields(Json example) {
  example["question"] =
      "In your own words: why does binary search only work on a sorted array, and about how many comparisons can it "
      "need to find an item among a million?";
  example["correctAnswer"] =
      "Comparing the target with the middle element tells which half can still hold it only because the array is "
      "sorted: everything left of the middle is smaller and everything right of it larger. So each comparison "
      "discards half of the remaining range. Halving a million items reaches a single item after about "
      "$\\log_2 10^6 \\approx 20$ steps, so about 20 comparisons. On unsorted data the middle element says nothing "
      "about either half, so nothing can be discarded and every item may have to be checked.";
  return example;
}

// The limit of one question per turn is stated here for the model; what refuses a further question
// in code is the budget in `pose_question_output`.
constexpr std::string_view kProbeProse =
    "Pose one graded multiple-choice question. The learner answers in the question dock; their selection, their "
    "stated confidence and their free-text thinking come back as this call's result. Grading happens in the "
    "interface against `correctAnswer`, and your committed `explanation` is revealed after they answer. Posing a "
    "valid question ends your turn. One question per turn: ask, wait for the answer, then choose the next question "
    "from what that answer revealed.";

// The node and role are named first, matching the schema, where `add_node_tag` puts them ahead of
// the question.
constexpr std::string_view kQuizProse =
    "Pose one graded multiple-choice question about a plan node. Commit to the node and its role first: `nodeId` "
    "names the plan node the question is about (a position signal: tagging a question about the next node is how "
    "the lesson moves there) and `type` is the question's role in the teaching cycle. The learner's selection, "
    "stated confidence and free-text thinking come back as this call's result; your `explanation` is revealed "
    "after they answer. Posing a valid question ends your turn. One question per turn.";

constexpr std::string_view kRecallProse =
    "Pose one graded free-recall question. THE COMMITMENT RULE: `correctAnswer` is the full correct answer in your "
    "own words, reasoning included, committed BEFORE the learner sees the question. You grade the learner's "
    "free-text answer in your next reply strictly against this text and never revise it after reading their "
    "answer; the learner is shown your commitment when they submit. Their answer, stated confidence and free-text "
    "thinking come back as this call's result. Posing a valid question ends your turn. One question per turn.";

constexpr std::string_view kExplainProse =
    "Pose one graded free-recall question about a plan node. Commit to the node and its role first: `nodeId` names "
    "the plan node the question is about and `type` is its role in the teaching cycle. Then the commitment rule: "
    "`correctAnswer` is the full correct answer in your own words, committed before the learner sees the question; "
    "grade their answer in your next reply strictly against it and never revise it; they are shown it when they "
    "submit. Their answer, stated confidence and free-text thinking come back as this call's result. Posing a valid "
    "question ends your turn. One question per turn.";

// This text names the other question tools, so `probe`, `recall`, `quiz` and `explain` must stay
// equal to what their name() methods return.
constexpr std::string_view kAskProse =
    "Ask the learner one UNGRADED question: a preference, a decision, the goal or scope, or a genuine fork with no "
    "right answer. NEVER use it for a question that has a correct answer: in the probe phase those are graded "
    "checks through the probe-phase quizzing tool (`probe` or `recall`), when teaching through `quiz` or "
    "`explain`, because only those give the learner a verdict and a confidence rail. One exception, in the teach "
    "phase only: a check about something that fits no node of the current plan comes here. With `options` the "
    "learner picks from your rows and always also gets an \"Other\" row to type their own answer; without "
    "`options` they type freely. List a recommended option first with the suffix \"(Recommended)\". Several "
    "questions are several calls, one per turn. Posing a valid question ends your turn.";

// The probe variant starts its example from an empty object because it takes no node tag. The
// teach variant uses the tagged heading, which warns that the id shown is not a real one.
std::string choice_description(bool teach_phase) {
  if (!teach_phase) return with_example(std::string(kProbeProse), kExampleHeading, choice_example_fields(Json::object()));
  return with_example(std::string(kQuizProse), kTaggedExampleHeading, choice_example_fields(node_tag_example("newtons-second-law")));
}

std::string recall_description(bool teach_phase) {
  if (!teach_phase) return with_example(std::string(kRecallProse), kExampleHeading, recall_example_fields(Json::object()));
  return with_example(std::string(kExplainProse), kTaggedExampleHeading, recall_example_fields(node_tag_example("binary-search")));
}

// Shows the use with options, including the suffix for a recommended choice that the prose asks
// for. The free-text form is described in words only.
std::string ask_description() {
  Json example = Json::object();
  example["question"] = "Which direction should this lesson lean?";
  Json options = Json::array();
  options.push_back(Json{{"label", "Intuition first (Recommended)"}, {"description", "Worked examples before the formal definitions."}});
  options.push_back(Json{{"label", "Exam coverage first"}, {"description", "Follow your course outline topic by topic."}});
  example["options"] = std::move(options);
  return with_example(std::string(kAskProse), kExampleHeading, example);
}

// ---- Schemas ----

constexpr std::string_view kQuestionDescription = "The single question (markdown + LaTeX).";
constexpr std::string_view kDetailsDescription = "Optional extra context shown under the question.";

// Shared by the two teach-phase schemas, `quiz` and `explain`. Both properties are required, and
// the caller adds them before its own so they lead the list.
void add_node_tag(std::vector<SchemaProperty>& properties) {
  Json type = Json::object();
  type["type"] = "string";
  type["enum"] = Json::array({"predict", "check"});
  type["description"] =
      "The question's role in the teaching cycle. `predict` fires before a topic card's mini-lecture and arrives "
      "open in front of the learner; `check` fires after the card's mini-lecture is complete and arrives collapsed "
      "behind a \"Check your understanding\" invitation the learner opens at their own pace. In repair after a "
      "missed check the same roles apply to each small rebuilt step.";
  properties.push_back({"type", std::move(type), true});
  properties.push_back({"nodeId",
                        property_schema("string", "The plan node this question is about — one of the ids your plan tool call "
                                    "validated. A position signal, never a completion verdict."),
                        true});
}

// ---- Checks ----

std::vector<std::string> read_option_keys(const Json& options, std::vector<std::string>& errors) {
  // Returns one key per option, in option order: the trimmed `value`, or the trimmed label when
  // there is no value. Problems are added to `errors` and reading goes on, so one pass finds them
  // all.
  std::vector<std::string> keys;
  std::size_t number = 0;
  for (const auto& option : options) {
    // Counted from 1, so the message for the first option says `option 1`.
    ++number;
    const std::string label = trimmed(text_member(option, "label"));
    if (label.empty()) {
      errors.push_back("option " + std::to_string(number) + " has an empty label");
      // An empty placeholder keeps the keys in step with the options. It can match no answer,
      // since blank answers are dropped, and the list of valid values skips it.
      keys.emplace_back();
      continue;
    }
    std::string key = trimmed(text_member(option, "value"));
    if (key.empty()) key = label;
    // Distinctness is judged on keys, not labels. An option labelled `A` with value `B` clashes
    // with a later one labelled `B`, while two options with the same label are accepted if their
    // values differ.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      errors.push_back("options must be distinct: " + backticked(key) + " resolves twice");
    }
    // A repeated key is still added; the error already recorded is enough to refuse the question.
    keys.push_back(std::move(key));
  }
  return keys;
}

bool is_key(const std::vector<std::string>& keys, std::string_view text) {
  return std::find(keys.begin(), keys.end(), text) != keys.end();
}

// Removes one pair of matching quotes at the ends, nothing deeper. The length test is there
// because a lone quote mark is both first and last character and would otherwise be taken for a
// pair.
std::string strip_matching_quotes(std::string text) {
  if (text.size() >= 2 && ((text.front() == '\'' && text.back() == '\'') || (text.front() == '"' && text.back() == '"'))) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Tolerates an answer the model quoted once too often: with the key `6 N`, the text `"6 N"`
// becomes `6 N`. An exact key is tried first, so an option whose key really carries quotes still
// matches. The second trim removes blanks that were inside the quotes.
std::string normalize_answer(std::string_view raw, const std::vector<std::string>& keys) {
  std::string answer = trimmed(raw);
  if (is_key(keys, answer)) return answer;
  return trimmed(strip_matching_quotes(std::move(answer)));
}

// Brings the forms a model may send to one list of cleaned answers: a string, an array of strings,
// an array written as a string, or a bare scalar. The result can be empty, which the caller
// reports as a missing answer. Repeats are kept, and whether an answer matches an option is left
// to the caller.
std::vector<std::string> collect_correct_answers(const Json* value, const std::vector<std::string>& keys) {
  std::vector<std::string> raw;
  // Shared by real arrays and arrays parsed out of a string; elements that are not strings are
  // passed over.
  auto strings_of = [&raw](const Json& array) {
    for (const auto& item : array) {
      if (item.is_string()) raw.push_back(item.get<std::string>());
    }
  };
  // Absent and null are treated alike: nothing is collected, and the list stays empty.
  if (value == nullptr || value->is_null()) {
  } else if (value->is_array()) {
    strings_of(*value);
  } else if (value->is_string()) {
    std::string text = trimmed(value->get_ref<const std::string&>());
    std::optional<Json> parsed;
    // The string `["a","b"]` is unpacked into two answers, but only when it is not itself a key.
    // An option such as `[0, 1]`, an interval, is therefore matched as plain text. Text that
    // starts with a bracket and does not parse as an array also stays a single answer.
    if (!is_key(keys, text) && text.starts_with("[")) {
      if (auto json = base::parse_json(text); json && json->is_array()) parsed = std::move(*json);
    }
    if (parsed) strings_of(*parsed);
    else raw.push_back(std::move(text));
  } else {
    // A number or boolean is turned into its JSON text, so 6 can match the key `6` and true the
    // key `true`.
    raw.push_back(base::encode_json_compact(*value));
  }
  std::vector<std::string> answers;
  for (const auto& answer : raw) {
    std::string normalized = normalize_answer(answer, keys);
    // Blank answers are dropped here, so a blank string counts as no answer and cannot match a
    // placeholder key.
    if (!normalized.empty()) answers.push_back(std::move(normalized));
  }
  return answers;
}

// Adds at most one error. The id is trimmed before the lookup, and a missing one is looked up as
// an empty id.
void check_node_tag(const plan::TurnToolContext& context, const Json& arguments, std::vector<std::string>& errors) {
  const std::string id = trimmed(text_member(arguments, "nodeId"));
  // The checks and the message below work on one snapshot, so the ids listed belong to the same
  // plan that was searched.
  auto plan = context.snapshot_plan();
  if (!plan) {
    // Without a plan there are no ids to offer, so the model is sent to the plan tool instead.
    errors.emplace_back("no plan map exists yet — call the plan tool to author the plan before posing node-tagged checks");
    return;
  }
  if (plan::plan_has_node(*plan, id)) return;
  std::string ids;
  // Lists no more than five ids to keep the message short on a large map; the words `valid ids
  // include` leave room for the rest.
  for (std::size_t i = 0; i < plan->nodes.size() && i < 5; ++i) {
    if (i > 0) ids += ", ";
    ids += plan->nodes[i].id;
  }
  errors.push_back("nodeId " + backticked(id) + " matches no node of the current plan; valid ids include " + ids +
                   " — copy one exactly");
}

ToolReply pose_question_output(plan::TurnToolContext& context) {
  // One hold of the lock: a refused question changes nothing, a posed one spends the budget and
  // leaves the question pending.
  const bool posed = context.update([](plan::TurnToolState& state) {
    // No budget set means no limit. With a budget of 1 the first question takes it to 0 and the
    // next is refused; testing for 0 before the decrement keeps it from going below.
    if (state.question_budget) {
      if (*state.question_budget == 0) return false;
      --*state.question_budget;
    }
    // `probe_done` reads this flag and refuses to conclude while it is set.
    state.question_pending = true;
    return true;
  });
  // The reply is built after the state update has returned, from the result it handed back.
  if (!posed) return corvanel::tools::error_reply(std::string(kQuestionBudgetSpentText));
  return corvanel::tools::with_details(corvanel::tools::text_reply(std::string(kQuestionPosedText)), Json{{"posed", true}});
}

ToolReply invalid_input_reply(std::string_view name, const std::vector<std::string>& errors) {
  return corvanel::tools::error_reply(invalid_input_text(name, errors));
}

}  // namespace

// One schema serves `probe` and `quiz`; only the node tag differs. The rules on matching keys and
// on several correct answers cannot be read from it, so answer() checks them.
Json choice_tool_schema(bool teach_phase) {
  std::vector<SchemaProperty> properties;
  if (teach_phase) add_node_tag(properties);
  properties.push_back({"question", property_schema("string", kQuestionDescription), true});
  Json item_properties = Json::object();
  item_properties["label"] = property_schema("string", "What the learner sees (markdown + LaTeX).");
  item_properties["value"] = property_schema("string", "Stable answer key; defaults to the trimmed label.");
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = std::move(item_properties);
  // `value` is optional because `read_option_keys` falls back to the label.
  item["required"] = Json::array({"label"});
  Json options = Json::object();
  options["type"] = "array";
  options["minItems"] = 2;
  options["items"] = std::move(item);
  options["description"] =
      "Answer options. Do NOT add your own 'I don't know' option — the learner always gets that choice automatically.";
  properties.push_back({"options", std::move(options), true});
  Json multi = Json::object();
  multi["type"] = "boolean";
  multi["description"] = "True when several options are correct and the learner must select all of them.";
  properties.push_back({"multiSelect", std::move(multi), false});
  // Placed ahead of `correctAnswer`, in line with its own text, which asks the model to reason
  // before it commits to an answer.
  properties.push_back({"explanation",
                        property_schema("string", "Why the correct answer is correct — revealed to the learner after they answer, "
                                    "right or wrong. Write the reasoning here BEFORE committing to correctAnswer."),
                        true});
  Json answer = Json::object();
  // Both a single string and an array of strings are offered; `collect_correct_answers` accepts
  // either, along with a few forms not offered here.
  answer["anyOf"] = Json::array({Json{{"type", "string"}}, Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}});
  answer["description"] = "The value(s) of the correct option(s), keyed by option value (never a position number).";
  properties.push_back({"correctAnswer", std::move(answer), true});
  properties.push_back({"details", property_schema("string", kDetailsDescription), false});
  return tool_input_schema(properties);
}

// Free recall has no options, so the committed answer is the only thing to grade against and is
// required.
Json recall_tool_schema(bool teach_phase) {
  std::vector<SchemaProperty> properties;
  if (teach_phase) add_node_tag(properties);
  properties.push_back({"question", property_schema("string", kQuestionDescription), true});
  properties.push_back({"correctAnswer",
                        property_schema("string", "THE COMMITMENT: the full correct answer in your own words, reasoning included, "
                                    "committed before the learner sees the question. Grading is strictly against this "
                                    "immutable text."),
                        true});
  properties.push_back({"details", property_schema("string", kDetailsDescription), false});
  return tool_input_schema(properties);
}

// Only the question is required. Options may be left out for free text, and there is no
// `correctAnswer`, as these questions are not graded.
Json ask_user_question_schema() {
  std::vector<SchemaProperty> properties;
  properties.push_back({"question", property_schema("string", kQuestionDescription), true});
  properties.push_back({"details", property_schema("string", kDetailsDescription), false});
  Json item_properties = Json::object();
  item_properties["label"] = Json{{"type", "string"}};
  item_properties["value"] = Json{{"type", "string"}};
  item_properties["description"] = property_schema("string", "Optional subtext under the option.");
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = std::move(item_properties);
  item["required"] = Json::array({"label"});
  Json options = Json::object();
  options["type"] = "array";
  options["minItems"] = 2;
  options["items"] = std::move(item);
  options["description"] = "Optional choice rows; omit for free-text mode.";
  properties.push_back({"options", std::move(options), false});
  Json multi = Json::object();
  multi["type"] = "boolean";
  multi["description"] = "True when the learner may select several options.";
  properties.push_back({"multiSelect", std::move(multi), false});
  return tool_input_schema(properties);
}

// The description is built once per tool object, as it depends on nothing but the phase.
ChoiceQuestionTool::ChoiceQuestionTool(plan::TurnToolContextPtr context, bool teach_phase)
    : context_(std::move(context)), teach_phase_(teach_phase), description_(choice_description(teach_phase)) {}

// One class goes by two names. The name also appears in the error text, so the model is corrected
// under the tool name it called.
std::string ChoiceQuestionTool::name() const { return teach_phase_ ? "quiz" : "probe"; }
Json ChoiceQuestionTool::input_schema() const { return choice_tool_schema(teach_phase_); }

// Checks the options first, because the answers can only be matched once their keys are known.
// Later checks still run after an earlier one fails, so the model can mend everything in one go.
ToolReply ChoiceQuestionTool::answer(const Json& arguments) const {
  std::vector<std::string> errors;
  std::vector<std::string> keys;
  const Json* options = find_member(arguments, "options");
  if (options != nullptr && options->is_array()) {
    keys = read_option_keys(*options, errors);
  } else {
    // The keys stay empty in this case, so an answer that was given is also reported as matching
    // no option.
    errors.emplace_back("options must be an array of {label, value?} objects");
  }
  // The keys are passed in because cleaning depends on them: text that is already a key is left as
  // it stands.
  const auto answers = collect_correct_answers(find_member(arguments, "correctAnswer"), keys);
  if (answers.empty()) {
    errors.emplace_back("correctAnswer is required and must not be empty");
  } else {
    // Joins the usable keys once, for use in the message of each answer that fails to match.
    std::string valid;
    for (const auto& key : keys) {
      if (key.empty()) continue;
      if (!valid.empty()) valid += ", ";
      valid += backticked(key);
    }
    for (const auto& answer : answers) {
      if (!is_key(keys, answer)) {
        errors.push_back("correctAnswer " + backticked(answer) + " matches no option; valid values are: " + valid +
                         " — copy the exact value or label");
      }
    }
    // Repeats are removed before counting, so `a` given twice is one correct answer and needs no
    // multi-select. With `a` and `b` the count is 2 and `multiSelect` must be true.
    std::vector<std::string> distinct;
    for (const auto& answer : answers) {
      if (std::find(distinct.begin(), distinct.end(), answer) == distinct.end()) distinct.push_back(answer);
    }
    const Json* multi = find_member(arguments, "multiSelect");
    // An absent `multiSelect`, or one that is not a boolean, counts as off.
    const bool multi_select = multi != nullptr && multi->is_boolean() && multi->get<bool>();
    if (distinct.size() >= 2 && !multi_select) {
      errors.emplace_back(
          "several distinct correctAnswer values with multiSelect off make a single-select question that can never be "
          "answered — either set `multiSelect: true` or keep one correct answer");
    }
  }
  // Probe questions skip this, since they are asked before a plan has to exist.
  if (teach_phase_) check_node_tag(*context_, arguments, errors);
  // Must come before posing: a refused question spends no budget and leaves nothing pending.
  if (!errors.empty()) return invalid_input_reply(name(), errors);
  return pose_question_output(*context_);
}

// Built the same way as the multiple-choice tool: the flag picks the name, the schema and the text
// together, so they cannot disagree about the node tag.
RecallQuestionTool::RecallQuestionTool(plan::TurnToolContextPtr context, bool teach_phase)
    : context_(std::move(context)), teach_phase_(teach_phase), description_(recall_description(teach_phase)) {}

std::string RecallQuestionTool::name() const { return teach_phase_ ? "explain" : "recall"; }
Json RecallQuestionTool::input_schema() const { return recall_tool_schema(teach_phase_); }

// What it insists on is the commitment, since the model later grades the learner against that
// text. The node tag is added to the checks in the teach phase.
ToolReply RecallQuestionTool::answer(const Json& arguments) const {
  std::vector<std::string> errors;
  const Json* committed = find_member(arguments, "correctAnswer");
  // The tests run from left to right: null and non-string values are ruled out before the string
  // is read by reference. An answer made only of blanks counts as missing.
  if (committed == nullptr || !committed->is_string() || base::trim(committed->get_ref<const std::string&>()).empty()) {
    errors.emplace_back("correctAnswer is required: commit the full correct answer before the learner sees the question");
  }
  if (teach_phase_) check_node_tag(*context_, arguments, errors);
  if (!errors.empty()) return invalid_input_reply(name(), errors);
  return pose_question_output(*context_);
}

AskUserQuestionTool::AskUserQuestionTool(plan::TurnToolContextPtr context)
    : context_(std::move(context)), description_(ask_description()) {}

Json AskUserQuestionTool::input_schema() const { return ask_user_question_schema(); }

// Without an options array this is a free-text question with nothing to check, and it goes
// straight to posing. It draws on the same budget as the graded questions.
ToolReply AskUserQuestionTool::answer(const Json& arguments) const {
  std::vector<std::string> errors;
  const Json* options = find_member(arguments, "options");
  // The returned keys are not needed, as no correct answer has to match them; the call is made for
  // the errors it finds, such as blank labels or repeated keys.
  if (options != nullptr && options->is_array()) read_option_keys(*options, errors);
  if (!errors.empty()) return invalid_input_reply(name(), errors);
  return pose_question_output(*context_);
}

// The factories fix the phase flag, so code that registers tools picks `probe` or `quiz` by
// function name and does not pass a bare boolean. Each takes over the context pointer it is given
// and returns the general tool handle.
corvanel::tools::ToolHandle new_probe_tool(plan::TurnToolContextPtr context) {
  return std::make_shared<ChoiceQuestionTool>(std::move(context), false);
}
corvanel::tools::ToolHandle new_quiz_tool(plan::TurnToolContextPtr context) {
  return std::make_shared<ChoiceQuestionTool>(std::move(context), true);
}
// Free recall follows the same pattern: false gives `recall`, true gives `explain` with its
// required node tag.
corvanel::tools::ToolHandle new_recall_tool(plan::TurnToolContextPtr context) {
  return std::make_shared<RecallQuestionTool>(std::move(context), false);
}
corvanel::tools::ToolHandle new_explain_tool(plan::TurnToolContextPtr context) {
  return std::make_shared<RecallQuestionTool>(std::move(context), true);
}
// Takes no phase, because ungraded questions carry no node tag and keep one name throughout.
corvanel::tools::ToolHandle new_ask_user_question_tool(plan::TurnToolContextPtr context) {
  return std::make_shared<AskUserQuestionTool>(std::move(context));
}

}  // namespace corvanel::agents::tools
