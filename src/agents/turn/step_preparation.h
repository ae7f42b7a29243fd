#pragma once
// What a finished step's message goes through before anything of it is stored or run, in this
// order: the arguments of its tool calls repaired against their tools' schemas, the prose fields
// of its tool calls repaired, the defaults of its open-response calls filled in, and its
// reference lists rewritten into the session's citations. Each edits the step in place, so the
// stored message holds the arguments the tools then run with (the interface and grading read a
// question from its stored call).
//
// The last three rules live with their owners and come in as functions, so that the step loop
// binds them once per turn:
//
//   repair_step_tool_arguments(step, agent.tools);
//   normalise_step_tool_prose(step, prose_fields_of_tool_call);
//   fill_open_response_defaults(step, agent.tools, *agent.tool_context, open_response_call_defaults);
//   apply_citations_to_step(step, [&](std::string_view text) {
//     return rewrite_reference_list(text, agent.citations);
//   });  // or an empty function when the turn has no citation entries
#include "agents/plan/turn_tool_context.h"
#include "agents/turn/step_messages.h"
#include "tools/registry.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::agents::turn {

// Repairs the prose-carrying fields of one call's arguments in place, by tool name; true when
// anything changed.
using ProseFieldRepair = std::function<bool(std::string_view tool_name, Json& arguments)>;
// Fills the defaults of one open_response call's arguments in place for a rubric family
// (0 argument, 1 explanation, 2 problem solving); true when anything was set.
using OpenResponseDefaults = std::function<bool(Json& arguments, std::uint8_t rubric_family)>;
// The text with its reference lists rewritten, or nothing when no line changed.
using ReferenceRewrite = std::function<std::optional<std::string>(std::string_view text)>;

// The arguments of every tool call whose tool the registry holds through
// `coerce_tool_arguments` with that tool's schema (arguments sent as one JSON text become the
// object, say). A call of a tool the turn does not have keeps what the model sent.
void repair_step_tool_arguments(StepMessage& step, const corvanel::tools::ToolRegistry& registry);

// Every tool-call part's arguments through `repair`; whether anything changed is not used.
void normalise_step_tool_prose(StepMessage& step, const ProseFieldRepair& repair);

// When `registry` holds a tool named "open_response": reads the turn's rubric family (unset
// reads as problem solving) and fills the defaults of every open_response call of the step.
void fill_open_response_defaults(StepMessage& step, const corvanel::tools::ToolRegistry& registry,
                                 const plan::TurnToolContext& context, const OpenResponseDefaults& fill);

// Every text part and the string "message" of every send_to_user call through `rewrite`,
// replaced where it returns a text. Nothing happens when `rewrite` is empty (no citation
// entries this turn).
void apply_citations_to_step(StepMessage& step, const ReferenceRewrite& rewrite);

}  // namespace corvanel::agents::turn
