#pragma once
// The open-response tools: `open_response` poses one question the learner answers in their own
// words, graded later against a rubric; `grade_response` grades the learner's answer to it,
// criterion by criterion. The answered, ungraded question reaches a turn through the turn
// context's `pending_open_response`.
//
//   auto ask = new_open_response_tool(NodeTarget::plan, context, nullptr);
//   register_tool(registry, ask);
//   register_tool(registry, std::make_shared<GradeResponseTool>(context));
//
// Before an open_response call runs, the turn fills its defaults with
// `open_response_call_defaults`, so the stored question always carries its rubric.
#include "agents/plan/turn_tool_context.h"
#include "agents/tools/proposition_resolver.h"
#include "store/learning/rubric.h"
#include "tools/registry.h"

#include <cstdint>

namespace corvanel::agents::tools {

// What `nodeId` names: a node of the session's lesson plan (with the `type` argument), or a
// proposition of the knowledge map.
enum class NodeTarget : std::uint8_t { plan = 0, proposition = 1 };

Json open_response_input_schema(NodeTarget target);

class OpenResponseTool final : public corvanel::tools::ImmediateTool {
 public:
  OpenResponseTool(NodeTarget target, plan::TurnToolContextPtr context, PropositionResolverPtr resolver);

  std::string name() const override { return "open_response"; }
  std::string description() const override { return description_; }
  Json input_schema() const override { return open_response_input_schema(target_); }
  corvanel::tools::ToolKind kind() const override { return corvanel::tools::ToolKind::learner_interactive; }
  bool flag() const override { return true; }

  corvanel::tools::ToolReply answer(const Json& arguments) const override;

 private:
  std::string description_;
  plan::TurnToolContextPtr context_;
  PropositionResolverPtr resolver_;
  NodeTarget target_;
};

// The resolver is kept only with the proposition target.
std::shared_ptr<OpenResponseTool> new_open_response_tool(NodeTarget target, plan::TurnToolContextPtr context,
                                                         PropositionResolverPtr resolver);

// Fills one open_response call's arguments in place: the family's default rubric when `rubric`
// is absent, null or empty, and the kind's default word guide when `wordGuide` is absent or
// null. Anything the model gave is kept, even when invalid. Tells whether it changed anything;
// arguments that are not an object are left alone.
bool open_response_call_defaults(Json& arguments, store::learning::RubricFamily family);

Json grade_response_input_schema();

class GradeResponseTool final : public corvanel::tools::ImmediateTool {
 public:
  explicit GradeResponseTool(plan::TurnToolContextPtr context) : context_(std::move(context)) {}

  std::string name() const override { return "grade_response"; }
  std::string description() const override;
  Json input_schema() const override { return grade_response_input_schema(); }
  bool flag() const override { return true; }

  corvanel::tools::ToolReply answer(const Json& arguments) const override;

 private:
  plan::TurnToolContextPtr context_;
};

}  // namespace corvanel::agents::tools
