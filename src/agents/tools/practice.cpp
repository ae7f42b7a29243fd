/*
 * Opens and closes practice problems within a turn. The two tools are tied together by
 * `practice_problem_active` in the shared turn state: `problem` refuses while it is set and then
 * sets it, `conclude` refuses while it is clear and then clears it, so accepted calls alternate.
 * Both run their checks before changing state, which means a refused call can be corrected and
 * sent again. The replies also steer the model, telling it when its turn ends.
 */
#include "agents/tools/practice.h"

#include "agents/tools/arguments.h"
#include "agents/tools/input_schema.h"
#include "base/unicode.h"

namespace corvanel::agents::tools {
namespace {

using corvanel::tools::ToolReply;

// Works on its own copy of the schema, so a fragment can be written inline and get its description
// in the same expression.
Json described(Json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

// The elements are Json values so that one list can mix strings with `nullptr`, which becomes a
// JSON null; `rung` and `missClass` need that.
Json enum_of(std::initializer_list<Json> values) {
  Json out = Json::array();
  for (const Json& value : values) out.push_back(value);
  return out;
}

}  // namespace

// The minimum lengths only rule out an empty string. A single space has length 1 and would pass
// them, which is why answer() trims `statement` and `modelSolution` and checks again.
Json problem_input_schema() {
  return tool_input_schema({
      {"statement",
       described(Json{{"type", "string"}, {"minLength", 1}},
                 "The problem as the learner sees it. Never announces the target."),
       true},
      {"mode",
       described(Json{{"type", "string"}, {"enum", enum_of({"recall", "discrimination", "composition"})}},
                 "The demand mode this problem makes."),
       true},
      {"target",
       described(Json{{"type", "array"}, {"items", Json{{"type", "string"}}}},
                 "Proposition id(s) exercised, from the session context's id list. Omit entirely for untagged "
                 "problems."),
       false},
      {"modelSolution",
       described(Json{{"type", "string"}, {"minLength", 1}},
                 "The full solution, committed before the learner sees the problem. Revealed verbatim at conclusion."),
       true},
  });
}

// For the nullable fields, null has to appear both in `type` and in `enum`, since a value must
// satisfy both keywords. The outcome list leaves out `dismissed`, which answer() turns down with a
// message of its own.
Json conclude_input_schema() {
  return tool_input_schema({
      {"outcome",
       described(Json{{"type", "string"}, {"enum", enum_of({"solved", "solvedWithHints", "movedOn", "surrendered"})}},
                 "How the problem ended."),
       true},
      {"verdict", described(Json{{"type", "string"}}, "What was credited, where it broke; never the correction."),
       true},
      {"grade",
       described(Json{{"type", "string"}, {"enum", enum_of({"good", "partial", "miss"})}},
                 "The review grade of the learner's answer: good (correct and complete), partial (the right idea "
                 "with a gap or slip), miss (wrong, empty, or 'not sure'). It sets when this idea comes back, so "
                 "grade honestly."),
       true},
      {"rung",
       described(Json{{"type", enum_of({"string", "null"})},
                      {"enum", enum_of({"R0", "R1", "R2", "R3", "R4", "R5", nullptr})}},
                 "Highest hint rung needed, or null for no hint."),
       true},
      {"missClass",
       described(Json{{"type", enum_of({"string", "null"})},
                      {"enum", enum_of({"cue", "discrimination", "execution", "careless", "structural", nullptr})}},
                 "Classification of the miss, or null for no miss."),
       true},
      {"retest", described(Json{{"type", "boolean"}}, "Mark for a fresh-surface retest before the session ends."),
       true},
  });
}

// The rule of one active problem at a time is enforced in answer(); the rule against announcing
// the proposition rests on this wording alone.
std::string ProblemTool::description() const {
  return "Pose one practice problem. `statement` is exactly what the learner sees (markdown + LaTeX; "
         "self-contained; solvable from the session's material; it must NEVER announce which proposition it "
         "exercises). `modelSolution` is the full solution, moves in order, committed before the learner sees the "
         "problem \u2014 the conclude reveal shows it verbatim and it is never re-authored. `target` lists the "
         "proposition id(s) this problem exercises, taken from the ids in the session context; omit it entirely "
         "when the material is not in the map (untagged problems are legitimate). Only one problem may be active "
         "at a time \u2014 conclude the current one first. Posing ends your turn; the learner's thinking arrives as "
         "labeled messages.";
}

// Checks the active flag first and on its own, so a model that forgot to conclude hears just that
// and not a list of input errors. The other problems are gathered and reported together.
ToolReply ProblemTool::answer(const Json& arguments) const {
  if (context_->with_state([](const auto& state) { return state.practice_problem_active; }))
    return corvanel::tools::error_reply("A problem is already active \u2014 conclude it first, then pose the next one.");

  std::vector<std::string> problems;
  // A missing value and one of only blanks both end up as the empty string here, so they get the
  // same message.
  if (trimmed_argument(arguments, "statement").value_or("").empty()) problems.push_back("statement must not be empty");
  if (trimmed_argument(arguments, "modelSolution").value_or("").empty())
    problems.push_back("modelSolution is required: commit the full solution before the learner sees the problem");
  std::vector<std::string> targets;
  // `target` is optional: when it is absent or not an array, the problem is posed untagged.
  if (const Json* target = argument(arguments, "target"); target != nullptr && target->is_array()) {
    for (const Json& element : *target) {
      // Non-string elements become an empty id and are skipped along with blank ones, without an
      // error.
      std::string id = element.is_string() ? std::string(base::trim(element.get_ref<const std::string&>())) : "";
      if (id.empty()) continue;
      // Without a resolver there is nothing to check against, so the trimmed id is taken as given.
      if (!resolver_) {
        targets.push_back(std::move(id));
      } else if (auto exact = resolver_->resolve(id)) {
        // The resolver's spelling replaces the model's, so the details carry the exact id.
        targets.push_back(std::move(*exact));
      } else {
        // One unknown id refuses the whole call, even beside good ones. With a resolver that knows
        // only `a`, the list `a`, blank, `zz` keeps `a`, skips the blank and is refused for `zz`.
        problems.push_back("unknown target `" + id +
                           "` \u2014 targets must be proposition ids from the session context, and omitting `target` "
                           "entirely always works");
      }
    }
  }
  // The last point of refusal; the turn state has not been touched before it.
  if (!problems.empty()) return corvanel::tools::error_reply(invalid_input_text("problem", problems));

  // From here a second `problem` call is refused until `conclude` clears this flag.
  context_->update([](auto& state) { state.practice_problem_active = true; });
  // The posed problem also counts as an open question, and `probe_done` refuses while this flag is
  // set.
  context_->update([](auto& state) { state.question_pending = true; });

  Json details = Json::object();
  details["posed"] = true;
  details["persist"] = true;
  // Left out when empty, so an omitted `target` and one with only blank entries look the same to a
  // reader of the details.
  if (!targets.empty()) details["targets"] = targets;
  return corvanel::tools::text_reply(
      "Problem posed. The learner is working on it; their thinking arrives as labeled messages. This turn ends here.",
      std::move(details));
}

// The text sends the model to the solution committed with `problem`; `conclude` takes no solution
// of its own, which keeps the reveal equal to what was committed.
std::string ConcludeTool::description() const {
  return "End the active problem. `verdict` is your plain-language read: what was credited, where it broke \u2014 "
         "on a wrong answer localize the break WITHOUT giving the correction. `rung` is the highest hint-ladder rung "
         "the problem needed (null = no hint). `missClass` classifies the miss (null = no miss). `retest: true` "
         "marks the problem for a fresh-surface retest before the session ends. The learner is shown the pose's "
         "committed modelSolution verbatim \u2014 there is no reveal field here. Conclude only when the learner "
         "solved it or explicitly asked to end it.";
}

// Refusals come in a fixed order: no active problem, a `dismissed` outcome, then a bad grade in a
// review session. Each returns at once, so the model sees one reason per call.
ToolReply ConcludeTool::answer(const Json& arguments) const {
  if (!context_->with_state([](const auto& state) { return state.practice_problem_active; }))
    return corvanel::tools::error_reply("No problem is active \u2014 pose one first.");

  // Tested ahead of the grade, so a review session that sends `dismissed` is told about the
  // outcome and not about a missing grade.
  if (const Json* outcome = argument(arguments, "outcome"); outcome != nullptr && *outcome == "dismissed")
    return corvanel::tools::error_reply(
        "Invalid tool input for tool conclude: `dismissed` is synthesized by the system when the learner discards a "
        "problem \u2014 it is never authored.");

  // Trimming lets ` good ` pass as `good`. Outside a review session the value is neither checked
  // nor reported.
  const std::string grade = trimmed_argument(arguments, "grade").value_or("");
  if (review_ && grade != "good" && grade != "partial" && grade != "miss")
    return corvanel::tools::error_reply(
        "Invalid tool input for tool conclude: this is a review session, so `grade` is required \u2014 one of good, "
        "partial or miss.");

  // Cleared only after the checks, so a refused conclusion leaves the problem active and the call
  // can be repeated.
  context_->update([](auto& state) { state.practice_problem_active = false; });

  Json details = Json::object();
  details["ok"] = true;
  // In a review session the grade has been checked above, so a reader finds one of the three words
  // here.
  if (review_) details["grade"] = grade;
  return corvanel::tools::text_reply(
      "Problem concluded; the committed solution is now on screen. Closing words about their work are fine, once "
      "and addressed to them directly \u2014 if you already delivered them in this reply, stop with no further text "
      "\u2014 then END YOUR TURN with no further tool calls. Never pose the next problem in this same reply \u2014 it "
      "waits for their explicit go-ahead. Between problems, answer their questions about the concluded one.",
      std::move(details));
}

}  // namespace corvanel::agents::tools
