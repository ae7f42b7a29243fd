#pragma once
// The practice problem tools of a practice session: `problem` poses one problem with its
// committed solution, `conclude` ends it. The open problem lives in the transcript; within a
// turn the tools keep the turn context's `practice_problem_active` and `question_pending`.
//
//   register_tool(registry, std::make_shared<ProblemTool>(context, resolver));
//   register_tool(registry, std::make_shared<ConcludeTool>(context, /*review=*/false));
#include "agents/plan/turn_tool_context.h"
#include "agents/tools/proposition_resolver.h"
#include "tools/registry.h"

namespace corvanel::agents::tools {

Json problem_input_schema();
Json conclude_input_schema();

class ProblemTool final : public corvanel::tools::ImmediateTool {
 public:
  ProblemTool(plan::TurnToolContextPtr context, PropositionResolverPtr resolver = nullptr)
      : context_(std::move(context)), resolver_(std::move(resolver)) {}

  std::string name() const override { return "problem"; }
  std::string description() const override;
  Json input_schema() const override { return problem_input_schema(); }
  corvanel::tools::ToolKind kind() const override { return corvanel::tools::ToolKind::learner_interactive; }
  bool flag() const override { return true; }

  corvanel::tools::ToolReply answer(const Json& arguments) const override;

 private:
  plan::TurnToolContextPtr context_;
  PropositionResolverPtr resolver_;
};

class ConcludeTool final : public corvanel::tools::ImmediateTool {
 public:
  // `review`: the session is a review session, where every conclusion carries its grade.
  ConcludeTool(plan::TurnToolContextPtr context, bool review) : context_(std::move(context)), review_(review) {}

  std::string name() const override { return "conclude"; }
  std::string description() const override;
  Json input_schema() const override { return conclude_input_schema(); }
  bool flag() const override { return true; }

  corvanel::tools::ToolReply answer(const Json& arguments) const override;

 private:
  plan::TurnToolContextPtr context_;
  bool review_;
};

}  // namespace corvanel::agents::tools
