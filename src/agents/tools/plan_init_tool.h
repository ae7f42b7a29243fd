#pragma once
// `plan_init`: the teaching agent authors (and later rewrites, wholesale) the session's plan
// map as one block of the plan-map dialect. An accepted map becomes the turn's plan with the
// next version number; a refused one changes nothing and reports every problem at once.
#include "agents/plan/turn_tool_context.h"
#include "tools/registry.h"

namespace corvanel::agents::tools {

class PlanInitTool final : public corvanel::tools::ImmediateTool {
 public:
  explicit PlanInitTool(plan::TurnToolContextPtr context) : context_(std::move(context)) {}

  std::string name() const override;
  std::string description() const override;
  Json input_schema() const override;

  // The call's work, without the coroutine frame.
  corvanel::tools::ToolReply answer(const Json& arguments) const override;

 private:
  plan::TurnToolContextPtr context_;
};

}  // namespace corvanel::agents::tools
