#pragma once
// The teaching agent's question tools, all learner-interactive: a successful call ends the turn
// and the question (the call's own arguments) waits in the transcript for the learner's answer.
//
//   probe / quiz       a graded multiple-choice question (quiz: teach phase, tagged with a plan node)
//   recall / explain   a graded free-recall question against a committed answer (explain: tagged)
//   ask_user_question  one ungraded question, free text or with choice rows
//
// A call checks what the input schema cannot (answer keys against the options, the node tag
// against the plan), spends one question of the probe's budget and marks a question pending in
// the turn's context. Every problem is answered at once as "Invalid tool input for tool {name}: ...".
#include "agents/plan/turn_tool_context.h"
#include "tools/registry.h"

namespace corvanel::agents::tools {

inline constexpr std::string_view kQuestionPosedText =
    "Question posed. The learner is answering it now; this turn ends here.";
inline constexpr std::string_view kQuestionBudgetSpentText =
    "The probe's question budget is spent, so this question was not posed. Conclude now: call `probe_done` with your "
    "best reading of every strand from the answers you already have, and say one short closing sentence.";

// The graded multiple-choice question: "probe" in the probe phase, "quiz" (node-tagged) when teaching.
class ChoiceQuestionTool final : public corvanel::tools::ImmediateTool {
 public:
  ChoiceQuestionTool(plan::TurnToolContextPtr context, bool teach_phase);
  std::string name() const override;
  std::string description() const override { return description_; }
  Json input_schema() const override;
  corvanel::tools::ToolKind kind() const override { return corvanel::tools::ToolKind::learner_interactive; }
  bool flag() const override { return true; }

 private:
  // The call's whole work; it never waits.
  corvanel::tools::ToolReply answer(const Json& arguments) const override;

  plan::TurnToolContextPtr context_;
  bool teach_phase_;
  std::string description_;
};

// The graded free-recall question: "recall" in the probe phase, "explain" (node-tagged) when teaching.
class RecallQuestionTool final : public corvanel::tools::ImmediateTool {
 public:
  RecallQuestionTool(plan::TurnToolContextPtr context, bool teach_phase);
  std::string name() const override;
  std::string description() const override { return description_; }
  Json input_schema() const override;
  corvanel::tools::ToolKind kind() const override { return corvanel::tools::ToolKind::learner_interactive; }
  bool flag() const override { return true; }

 private:
  corvanel::tools::ToolReply answer(const Json& arguments) const override;

  plan::TurnToolContextPtr context_;
  bool teach_phase_;
  std::string description_;
};

class AskUserQuestionTool final : public corvanel::tools::ImmediateTool {
 public:
  explicit AskUserQuestionTool(plan::TurnToolContextPtr context);
  std::string name() const override { return "ask_user_question"; }
  std::string description() const override { return description_; }
  Json input_schema() const override;
  corvanel::tools::ToolKind kind() const override { return corvanel::tools::ToolKind::learner_interactive; }
  bool flag() const override { return true; }

 private:
  corvanel::tools::ToolReply answer(const Json& arguments) const override;

  plan::TurnToolContextPtr context_;
  std::string description_;
};

corvanel::tools::ToolHandle new_probe_tool(plan::TurnToolContextPtr context);
corvanel::tools::ToolHandle new_quiz_tool(plan::TurnToolContextPtr context);
corvanel::tools::ToolHandle new_recall_tool(plan::TurnToolContextPtr context);
corvanel::tools::ToolHandle new_explain_tool(plan::TurnToolContextPtr context);
corvanel::tools::ToolHandle new_ask_user_question_tool(plan::TurnToolContextPtr context);

Json choice_tool_schema(bool teach_phase);
Json recall_tool_schema(bool teach_phase);
Json ask_user_question_schema();

}  // namespace corvanel::agents::tools
