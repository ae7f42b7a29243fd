#pragma once
// probe_done: ends the diagnostic probe. The assessment (one entry per knowledge strand, an
// optional summary) is the call's own arguments and stays in the transcript as the hand-off to
// planning; the tool only guards the moment (no question open, only once), checks that there is
// at least one strand, and marks the probe concluded in the turn's context.
#include "agents/plan/turn_tool_context.h"
#include "tools/registry.h"

namespace corvanel::agents::tools {

inline constexpr std::string_view kProbeDoneQuestionPendingText =
    "A question is still awaiting the learner's answer — resolve it before concluding the probe.";
inline constexpr std::string_view kProbeDoneTwiceText =
    "The probe already concluded — it concludes exactly once. Teaching has the transcript from here.";
inline constexpr std::string_view kProbeDoneText =
    "Probe complete; this turn is finished. If your closing words are already delivered, stop now with no further "
    "text. If not, give one short closing sentence addressed directly to the person you are teaching, then stop.";

class ProbeDoneTool final : public corvanel::tools::ImmediateTool {
 public:
  explicit ProbeDoneTool(plan::TurnToolContextPtr context) : context_(std::move(context)) {}
  std::string name() const override { return "probe_done"; }
  std::string description() const override;
  Json input_schema() const override;

 private:
  // The call's whole work; it never waits.
  corvanel::tools::ToolReply answer(const Json& arguments) const override;

  plan::TurnToolContextPtr context_;
};

corvanel::tools::ToolHandle new_probe_done_tool(plan::TurnToolContextPtr context);

}  // namespace corvanel::agents::tools
