/*
 * Ends the diagnostic probe, at most once and not while a question is open. The call checks the
 * turn state first and its input second, and then sets `probe_concluded`, which makes later calls
 * fail. The assessment itself is only checked for having strands; it is neither copied nor stored
 * here.
 */
#include "agents/tools/probe_done_tool.h"

#include "agents/tools/input_schema.h"
#include "agents/tools/schema_parts.h"

namespace corvanel::agents::tools {
// The closing sentence is asked for in the same message because the reply to this call tells the
// model to stop.
std::string ProbeDoneTool::description() const {
  return "Conclude the probe by publishing your assessment of the learner. The assessment itself is this call's input: "
         "one entry per knowledge strand the lesson will rest on, each with your free-form read of the learner's edge "
         "on it (floor, ceiling, misconceptions found, what to build from), plus an optional overall summary naming "
         "their goal and where teaching should enter. It streams to the learner live and becomes the durable hand-off "
         "for planning and teaching. Call it exactly once, after every open question is resolved, and deliver your one "
         "short closing sentence in the SAME message as this call: that message ends your turn.";
}

// Built from the inside out: the strand object, the array of strands, then the assessment around
// them. Each part is moved into the next, so it must be complete before that step.
Json ProbeDoneTool::input_schema() const {
  Json strand_properties = Json::object();
  strand_properties["strand"] = property_schema("string", "The strand's name, phrased so a plan node can hang off it.");
  strand_properties["assessment"] =
      property_schema("string", "Your read of the learner's edge on this strand: floor, ceiling, misconceptions, what to build from.");
  Json strand = Json::object();
  strand["type"] = "object";
  strand["properties"] = std::move(strand_properties);
  strand["required"] = Json::array({"strand", "assessment"});
  Json strands = Json::object();
  strands["type"] = "array";
  // Mirrors the empty-array check in answer(); the two should change together.
  strands["minItems"] = 1;
  strands["items"] = std::move(strand);
  Json properties = Json::object();
  properties["strands"] = std::move(strands);
  properties["summary"] = property_schema("string", "Overall synthesis: the learner's apparent goal and where teaching should enter.");
  Json assessment = Json::object();
  assessment["type"] = "object";
  assessment["properties"] = std::move(properties);
  // `summary` is not listed here, which makes it optional.
  assessment["required"] = Json::array({"strands"});
  return tool_input_schema({{"assessment", std::move(assessment), true}});
}

corvanel::tools::ToolReply ProbeDoneTool::answer(const Json& arguments) const {
  using corvanel::tools::error_reply;
  // The open question is tested first, so its message wins when the probe has also concluded
  // already.
  if (context_->with_state([](const plan::TurnToolState& state) { return state.question_pending; })) {
    return error_reply(std::string(kProbeDoneQuestionPendingText));
  }
  if (context_->read_probe_concluded()) return error_reply(std::string(kProbeDoneTwiceText));
  // Points into `arguments` and stays null when the call, `assessment` or `strands` is missing or
  // `assessment` is not an object; a single test below then covers these cases.
  const Json* strands = nullptr;
  if (arguments.is_object()) {
    if (auto assessment = arguments.find("assessment"); assessment != arguments.end() && assessment->is_object()) {
      if (auto found = assessment->find("strands"); found != assessment->end()) strands = &*found;
    }
  }
  // Only the array as a whole is tested. The entries are not looked into, so their shape is left
  // to the schema.
  if (strands == nullptr || !strands->is_array() || strands->empty()) {
    return error_reply(invalid_input_text(name(), {"assessment.strands must be a non-empty array of {strand, assessment} entries"}));
  }
  // Set last, so a refused assessment does not use up the single conclusion.
  context_->update([](plan::TurnToolState& state) { state.probe_concluded = true; });
  return corvanel::tools::text_reply(std::string(kProbeDoneText), Json{{"ok", true}});
}

corvanel::tools::ToolHandle new_probe_done_tool(plan::TurnToolContextPtr context) {
  return std::make_shared<ProbeDoneTool>(std::move(context));
}

}  // namespace corvanel::agents::tools
