/*
 * Implements the two halves of one exchange: posing a question in free text and grading the
 * learner's answer to it. The halves meet in the shared turn context: posing marks a question as
 * pending, and the grader reads the pending response with its criteria, rubric and model answer,
 * then clears it, which allows the next question. Each half finishes its checks before it changes
 * the context, so a refused call leaves no trace there. The node target, plan or proposition,
 * decides the wording, the schema and how `nodeId` is checked.
 */
#include "agents/tools/open_response.h"

#include "agents/tools/arguments.h"
#include "agents/tools/input_schema.h"
#include "agents/tools/schema_parts.h"
#include "base/json_write.h"

namespace corvanel::agents::tools {
namespace {

using corvanel::tools::ToolReply;
using store::learning::OpenResponseKind;

// Has the two parts the tool asks for in `modelAnswer`: the first two sentences are one defensible
// answer, the last says what any sound answer must contain.
constexpr std::string_view kExampleModelAnswer =
    "New political ideas drove it more. The break came in June 1789, when the Third Estate declared itself the "
    "National Assembly and claimed to speak for the nation: popular sovereignty, which no fiscal crisis required, "
    "turned a quarrel over taxes into a revolution. Any sound answer, of either side, must state a position; back it "
    "with accurate evidence (the debt and the 1788 harvest, or the Assembly's oath and the Declaration of the Rights "
    "of Man); explain how that evidence supports it; answer the rival reading.";

// Built as JSON and encoded rather than typed out as text, so quoting is left to the encoder and
// the members follow the target: `type` appears for a plan only, and `nodeId` takes the look of a
// plan node or of a proposition id. The optional `rubric` and `wordGuide` are left out.
std::string worked_example(NodeTarget target) {
  Json example = Json::object();
  if (target == NodeTarget::plan) example["type"] = "check";
  example["nodeId"] = target == NodeTarget::plan ? "causes-of-the-revolution" : "prop_8f2c";
  example["kind"] = "short";
  example["prompt"] =
      "Historians still argue over whether the French Revolution was driven more by economic crisis or by new "
      "political ideas. Take a position and defend it with one piece of evidence.";
  example["modelAnswer"] = kExampleModelAnswer;
  return base::encode_json_pretty(example);
}

// Only the middle passage and the example depend on the target. The limits named in the prose (400
// and 2,000 words, 5 criteria) are repeated by hand in the schema below, while `answer` takes the
// word cap from `answer_word_cap`, so a changed limit has to be changed in each place.
std::string compose_description(NodeTarget target) {
  std::string text =
      "Pose one question the learner answers in their own words, graded against a rubric: `kind: \"short\"` for a "
      "short answer (about 50\u2013150 words; hard cap 400) or `kind: \"essay\"` (about 300\u20131000 words; hard cap "
      "2,000). Use it when the question is interpretive \u2014 a position to take and defend, a reading to argue, an "
      "explanation to build \u2014 and an essay when the learner asks for one or the topic is argumentative. ";
  text += target == NodeTarget::plan
              ? "`nodeId` (optional) is the plan node the question is about, and `type` (optional, default `check`) "
                "its role: `predict` before a card's lecture, `check` after it."
              : "`nodeId` (optional) is the proposition id from the session context the answer exercises \u2014 in a "
                "review session, the item's id exactly.";
  text +=
      " `rubric` lists the criteria the answer is graded on, each with its levels from best to worst; omit it to use "
      "the session's default rubric, or tailor it with at most 5 criteria. `modelAnswer` is your PRIVATE reference: "
      "one defensible answer plus what any sound answer must include. The learner never sees it before you grade; it "
      "is revealed after the grade as what a strong answer would look like. `wordGuide` ({min, max}) overrides the "
      "default length to aim for. The learner's text, their confidence (how sure they are of their argument, 0\u2013"
      "100) and their thinking come back as this call's result; grade it in your next turn with `grade_response`. "
      "Posing ends your turn; one question per turn.\n\nExample call (ids here are illustrative \u2014 copy real "
      "ones):\n";
  text += worked_example(target);
  return text;
}

// Schema for an object nested inside an argument. Elements of an initializer list are const, so
// each member schema is copied here even when the caller moved it into the list.
Json object_schema(std::initializer_list<std::pair<const char*, Json>> properties, Json required) {
  Json members = Json::object();
  for (const auto& [name, schema] : properties) members[name] = schema;
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(members);
  schema["required"] = std::move(required);
  return schema;
}

// A JSON integer that is not negative, as a count.
std::optional<std::uint64_t> count_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned is tested first, so a value above the signed 64-bit maximum is read without passing
  // through a signed type. The second branch takes a non-negative number held as signed. So 3
  // gives 3, while -1, 3.0 and the string "3" give nothing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Copies the texts, so the views need to stay valid only until it returns.
std::string joined(const std::vector<std::string_view>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// An explicit null counts as absent, so a call with `"rubric": null` is treated like one that
// leaves the key out.
bool present(const Json* value) { return value != nullptr && !value->is_null(); }

}  // namespace

// Describes the shape to the model. Rules that the schema does not express, such as a prompt that
// is not blank or a `min` no larger than `max`, are checked in `answer`.
Json open_response_input_schema(NodeTarget target) {
  std::vector<SchemaProperty> properties;
  // The proposition form does not name `type`, and `answer` checks it for a plan only.
  if (target == NodeTarget::plan) {
    Json type = property_schema("string");
    type["enum"] = Json::array({"predict", "check"});
    type["description"] =
        "The question's role: `predict` before a card's lecture (arrives open), `check` after it (arrives behind a "
        "'Check your understanding' invitation). Default `check`.";
    properties.push_back({"type", std::move(type), false});
  }
  properties.push_back({"nodeId",
                        property_schema("string", target == NodeTarget::plan
                                            ? "The plan node the question is about (optional)."
                                            : "The proposition id the answer exercises (optional; a review item's id "
                                              "exactly)."),
                        false});
  Json kind = property_schema("string");
  kind["enum"] = Json::array({"short", "essay"});
  kind["description"] = "short: about 50\u2013150 words (cap 400). essay: about 300\u20131000 words (cap 2,000).";
  properties.push_back({"kind", std::move(kind), true});
  properties.push_back({"prompt", property_schema("string", "The question exactly as the learner sees it (markdown + LaTeX)."), true});

  // The nested schemas are built from the inside out: `levels` has to be complete, description
  // included, before it is moved into the schema of a criterion, and that one before `rubric` is
  // moved into the list.
  Json levels = property_schema("array");
  levels["minItems"] = 2;
  levels["items"] = object_schema(
      {{"label", property_schema("string")}, {"descriptor", property_schema("string", "What an answer at this level does.")}},
      Json::array({"label", "descriptor"}));
  levels["description"] = "Best level first.";
  Json rubric = property_schema("array");
  rubric["maxItems"] = 5;
  rubric["items"] = object_schema({{"criterion", property_schema("string")}, {"levels", std::move(levels)}},
                                  Json::array({"criterion", "levels"}));
  rubric["description"] =
      "What the answer is graded on. Omit for the session's default rubric; tailor with at most 5 criteria.";
  properties.push_back({"rubric", std::move(rubric), false});
  properties.push_back({"modelAnswer",
                        property_schema("string",
                              "PRIVATE: one defensible answer plus what any sound answer must include. Never shown "
                              "before grading; revealed after it."),
                        true});
  // Both ends are required once the object is given. Their range is not stated here, because the
  // upper limit depends on the `kind` of the same call.
  Json word_guide =
      object_schema({{"min", property_schema("integer")}, {"max", property_schema("integer")}}, Json::array({"min", "max"}));
  word_guide["description"] = "The length to aim for, in words (defaults by kind).";
  properties.push_back({"wordGuide", std::move(word_guide), false});
  return tool_input_schema(properties);
}

// The description depends on the target alone, so it is composed once here. A resolver passed
// along with the plan target is dropped; with the proposition target it may be null, and `answer`
// then does not look `nodeId` up.
OpenResponseTool::OpenResponseTool(NodeTarget target, plan::TurnToolContextPtr context, PropositionResolverPtr resolver)
    : description_(compose_description(target)),
      context_(std::move(context)),
      resolver_(target == NodeTarget::proposition ? std::move(resolver) : nullptr),
      target_(target) {}

std::shared_ptr<OpenResponseTool> new_open_response_tool(NodeTarget target, plan::TurnToolContextPtr context,
                                                         PropositionResolverPtr resolver) {
  return std::make_shared<OpenResponseTool>(target, std::move(context), std::move(resolver));
}

// Works in three stages: refusals that follow from the state of the turn return at once, argument
// checks collect their problems so the model can correct them together, and only then is the
// question marked as pending.
ToolReply OpenResponseTool::answer(const Json& arguments) const {
  if (context_->with_state([](const auto& state) { return state.practice_problem_active; }))
    return corvanel::tools::error_reply(
        "A practice problem is active \u2014 conclude it before posing an open response.");
  // The pending response stays set until `GradeResponseTool` clears it, which enforces the order
  // pose, answer, grade, pose again.
  if (context_->snapshot_pending_open_response())
    return corvanel::tools::error_reply(
        "The learner's last open response is still ungraded \u2014 grade it with grade_response first, then pose the "
        "next one.");

  std::vector<std::string> problems;
  const Json* kind_value = argument(arguments, "kind");
  // Stays empty when the argument is missing, not a string or not a known kind. The `wordGuide`
  // check below needs it to find the cap and is skipped without it, so a bad kind is not followed
  // by a misleading message about length.
  std::optional<OpenResponseKind> kind;
  if (kind_value != nullptr && kind_value->is_string())
    kind = store::learning::parse_open_response_kind(kind_value->get_ref<const std::string&>());
  if (!kind) problems.push_back("kind must be \"short\" or \"essay\"");
  // A missing prompt reads as empty through `value_or`, and trimming makes one of blanks only
  // count as empty too.
  if (trimmed_argument(arguments, "prompt").value_or("").empty()) problems.push_back("prompt must not be empty");
  if (trimmed_argument(arguments, "modelAnswer").value_or("").empty())
    problems.push_back(
        "modelAnswer is required: commit one defensible answer and what a sound answer must include before the "
        "learner sees the question");
  // The validator appends its findings to `problems`; its result is dropped because only the
  // messages matter here.
  if (const Json* rubric = argument(arguments, "rubric"); present(rubric))
    (void)store::learning::validate_rubric(*rubric, problems);
  if (const Json* guide = argument(arguments, "wordGuide"); present(guide) && kind) {
    const std::uint64_t cap = store::learning::answer_word_cap(*kind);
    auto min = count_of(argument(*guide, "min"));
    auto max = count_of(argument(*guide, "max"));
    // The tests for missing values come first because the later ones dereference both. With a cap
    // of 400, {50, 150} passes, {0, 100} fails on the lower bound, {200, 100} on the order and
    // {100, 500} on the cap.
    if (!min || !max || *min < 1 || *min > *max || *max > cap)
      problems.push_back("wordGuide must be {min, max} with 1 \u2264 min \u2264 max \u2264 " + std::to_string(cap) +
                         " (the " + std::string(store::learning::open_response_kind_name(*kind)) +
                         " cap), or omitted");
  }
  if (target_ == NodeTarget::plan) {
    // The JSON value itself is compared with the two words, so a number or an object differs from
    // both and is reported as well.
    if (const Json* type = argument(arguments, "type"); present(type) && *type != "predict" && *type != "check")
      problems.push_back("type must be \"predict\" or \"check\" when given");
  }
  // A blank `nodeId` is treated as omitted and not checked.
  if (auto node = trimmed_argument(arguments, "nodeId"); node && !node->empty()) {
    if (target_ == NodeTarget::proposition) {
      if (resolver_) {
        // The resolver may answer with an id other than the text it was given. Such a match is not
        // accepted quietly: the arguments are const here, so the exact id is named in the error
        // and the model has to call again with it.
        auto exact = resolver_->resolve(*node);
        if (!exact)
          problems.push_back("unknown nodeId `" + *node +
                             "` \u2014 use a proposition id from the session context, or omit nodeId");
        else if (*exact != *node)
          problems.push_back("nodeId must be the proposition id exactly \u2014 use `" + *exact + "`");
      }
    } else if (auto plan = context_->snapshot_plan(); !plan) {
      // Only the plan target gets here. The `plan` declared in this condition stays in scope for
      // the next branch, which can therefore dereference it without a further test.
      problems.push_back("no plan map exists yet \u2014 omit nodeId, or author the plan first");
    } else if (!plan::plan_has_node(*plan, *node)) {
      auto ids = plan::plan_node_ids(*plan);
      // Keeps the error short: for a plan with twelve nodes the model sees the first five ids,
      // hence "include" in the message.
      if (ids.size() > 5) ids.resize(5);
      problems.push_back("nodeId `" + *node + "` matches no node of the current plan; valid ids include " +
                         joined(ids, ", ") + " \u2014 copy one exactly, or omit nodeId");
    }
  }
  // The problems found go out in a single reply, in the order of the checks above, and the context
  // is still as it was.
  if (!problems.empty()) return corvanel::tools::error_reply(invalid_input_text("open_response", problems));

  // The one change of state in this call, made after the last check. The question itself is not
  // stored here, and the details say only that it was posed.
  context_->update([](auto& state) { state.question_pending = true; });
  Json details = Json::object();
  details["posed"] = true;
  return corvanel::tools::text_reply("Question posed. The learner is answering it now; this turn ends here.",
                                     std::move(details));
}

// Edits the call in place and returns whether it wrote anything. An empty rubric array counts as
// missing and is replaced; a rubric that is present but malformed is left as it is, so that
// `answer` can report it.
bool open_response_call_defaults(Json& arguments, store::learning::RubricFamily family) {
  if (!arguments.is_object()) return false;
  bool changed = false;
  const Json* rubric = argument(arguments, "rubric");
  if (!present(rubric) || (rubric->is_array() && rubric->empty())) {
    arguments["rubric"] = store::learning::default_rubric(family);
    changed = true;
  }
  // Looked up only after the rubric has been written: adding a key to a JSON object may move its
  // other members, so a pointer into the object must not be carried across a write.
  const Json* kind_value = argument(arguments, "kind");
  std::optional<OpenResponseKind> kind;
  if (kind_value != nullptr && kind_value->is_string())
    kind = store::learning::parse_open_response_kind(kind_value->get_ref<const std::string&>());
  // The default length depends on the kind, so without a valid kind nothing is filled in. A guide
  // that was given is kept even when its numbers are wrong.
  if (kind && !present(argument(arguments, "wordGuide"))) {
    const auto guide = store::learning::default_word_guide(*kind);
    Json value = Json::object();
    value["min"] = guide.min;
    value["max"] = guide.max;
    arguments["wordGuide"] = std::move(value);
    changed = true;
  }
  return changed;
}

// The same schema serves every question, so criteria and levels are plain strings here; whether
// they fit the rubric can be judged only against the pending response.
Json grade_response_input_schema() {
  Json criteria = property_schema("array");
  criteria["items"] = object_schema(
      {
          {"criterion", property_schema("string", "A rubric criterion, copied exactly.")},
          {"level", property_schema("string", "One of that criterion's level labels, copied exactly.")},
          {"feedback", property_schema("string", "Specific feedback that quotes or points to the learner's words.")},
      },
      Json::array({"criterion", "level", "feedback"}));
  criteria["description"] = "One entry per rubric criterion, each exactly once.";
  Json overall = property_schema("string");
  overall["enum"] = Json::array({"good", "partial", "miss"});
  overall["description"] = "good, partial or miss \u2014 it sets when this idea comes back in review.";
  return tool_input_schema({
      {"criteria", std::move(criteria), true},
      {"summary", property_schema("string", "One or two sentences the learner reads first."), true},
      {"overall", std::move(overall), true},
  });
}

// Tells the model beforehand that a criterion at its lowest level rules out `good`, as the verdict
// it sends may be replaced in `answer`.
std::string GradeResponseTool::description() const {
  return "Grade the learner's most recent open response against its rubric. Give every rubric criterion exactly "
         "once, with a level label copied from that criterion. Grade the reasoning the answer actually gives, not "
         "agreement with your model answer: a different position that is accurate, supported and reasoned meets the "
         "criteria. Feedback is specific \u2014 quote or point to the learner's own words, say what earned the level "
         "and what the next level up needs. Rate each criterion by its level descriptors, not by your overall "
         "impression: if your feedback says something is missing that the top descriptor requires, the level is not "
         "the top one. `overall`: `good` when the answer does what the question asks with at most minor gaps; "
         "`partial` when its core is sound but a criterion has a real gap; `miss` when the core is wrong, "
         "unsupported or off the question. 'Not sure' or an empty answer is a miss \u2014 then Repair. A criterion at "
         "its lowest level rules out `good`, and every criterion there is a miss. `summary` is the one or two "
         "sentences the learner reads first. Grade what they wrote; never round up.";
}

ToolReply GradeResponseTool::answer(const Json& arguments) const {
  auto open = context_->snapshot_pending_open_response();
  if (!open)
    return corvanel::tools::error_reply(
        "No answered open response is waiting for a grade \u2014 grade_response follows the learner's answer to "
        "open_response.");
  // The grade is measured against the criteria of the pending response, not against anything the
  // call says about them. Errors take the same form as those of `open_response`.
  auto grade = store::learning::validate_grade(arguments, open->criteria, open->not_sure);
  if (!grade) return corvanel::tools::error_reply(invalid_input_text("grade_response", grade.error()));

  // Cleared only once the grade is valid, so after a rejected one the response is still pending
  // and the model can grade again. The reply below is built from `open`, the snapshot taken at the
  // start, which therefore has to stay usable after the clearing.
  context_->clear_pending_open_response();

  std::string text =
      "Graded. The learner now sees each criterion's level and feedback, your summary, and \u2014 behind a "
      "disclosure \u2014 your model answer. Do not restate the table in prose. After a miss, Repair: name where the "
      "reasoning broke and rebuild that step from what they already hold. Otherwise continue.";
  // The validated verdict can differ from the one sent: if the model said `good` and the grade
  // came back `partial`, the reply says so, and the model's next words can agree with what the
  // details carry.
  if (trimmed_argument(arguments, "overall").value_or("") != grade->overall)
    text += " The overall verdict was set to `" + grade->overall + "` to match the levels you gave.";

  // The verdict, summary and levels come from the validated grade; the rubric, model answer and
  // call id come from the pending response. Together they describe the graded question without a
  // further look at the context.
  Json details = Json::object();
  details["ok"] = true;
  details["forCallId"] = open->for_call_id;
  details["criteria"] = store::learning::graded_criteria_to_json(grade->criteria);
  details["overall"] = grade->overall;
  details["summary"] = grade->summary;
  details["rubric"] = open->rubric;
  details["modelAnswer"] = open->model_answer;
  // Left out, not written as null, when the question named no node.
  if (open->node_id) details["nodeId"] = *open->node_id;
  return corvanel::tools::text_reply(std::move(text), std::move(details));
}

}  // namespace corvanel::agents::tools
