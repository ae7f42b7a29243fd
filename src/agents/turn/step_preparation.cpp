/*
 * Runs four separate passes over a finished step's parts, each editing the calls or text it
 * recognises and leaving the rest as the model sent it. Schema repair has to come first: until
 * then a call's arguments may still be one JSON text, in which the later passes would find no
 * fields. The rewriting rules arrive as functions, so the code here only selects what they are
 * applied to.
 */
#include "agents/turn/step_preparation.h"

#include "tools/validate.h"

namespace corvanel::agents::turn {

namespace {

constexpr std::uint8_t kProblemSolving = 2;

}  // namespace

void repair_step_tool_arguments(StepMessage& step, const corvanel::tools::ToolRegistry& registry) {
  for (engine::EnginePart& part : step.parts) {
    auto* call = std::get_if<engine::ToolCallPart>(&part);
    if (!call) continue;
    const auto tool = find_tool(registry, call->name);
    if (!tool) continue;
    call->arguments = corvanel::tools::coerce_tool_arguments(std::move(call->arguments), (*tool)->input_schema());
  }
}

void normalise_step_tool_prose(StepMessage& step, const ProseFieldRepair& repair) {
  for (engine::EnginePart& part : step.parts) {
    if (auto* call = std::get_if<engine::ToolCallPart>(&part)) (void)repair(call->name, call->arguments);
  }
}

void fill_open_response_defaults(StepMessage& step, const corvanel::tools::ToolRegistry& registry,
                                 const plan::TurnToolContext& context, const OpenResponseDefaults& fill) {
  if (!find_tool(registry, "open_response")) return;
  // The lock is held for the one read, never while the step is edited.
  std::uint8_t family = context.with_state([](const plan::TurnToolState& state) { return state.rubric_family; });
  if (family == plan::kRubricFamilyUnset) family = kProblemSolving;
  for (engine::EnginePart& part : step.parts) {
    auto* call = std::get_if<engine::ToolCallPart>(&part);
    if (call && call->name == "open_response") (void)fill(call->arguments, family);
  }
}

void apply_citations_to_step(StepMessage& step, const ReferenceRewrite& rewrite) {
  if (!rewrite) return;
  for (engine::EnginePart& part : step.parts) {
    if (auto* text = std::get_if<engine::TextPart>(&part)) {
      // The rule reads the very string that is about to be replaced, and hands back a text of its
      // own, so the assignment happens only after that reading is over.
      if (auto rewritten = rewrite(text->text)) text->text = std::move(*rewritten);
    } else if (auto* call = std::get_if<engine::ToolCallPart>(&part)) {
      if (call->name != "send_to_user" || !call->arguments.is_object()) continue;
      auto message = call->arguments.find("message");
      // A message that is absent or of another JSON type stays as sent; taking a string reference
      // from it below would throw.
      if (message == call->arguments.end() || !message->is_string()) continue;
      if (auto rewritten = rewrite(message->get_ref<const std::string&>())) *message = std::move(*rewritten);
    }
  }
}

}  // namespace corvanel::agents::turn
