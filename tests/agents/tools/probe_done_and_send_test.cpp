/*
 * Checks the replies, error flags, details and declared schemas of the tools that end the probe
 * and that deliver a message to the learner. Each case drives a tool through run_tool with literal
 * JSON and compares the rendered output. The probe_done cases also read back the shared turn
 * context, because the tool both obeys its flags and changes one of them. The send_to_user cases
 * need no context.
 */
#include "agents/tools/probe_done_tool.h"
#include "agents/tools/send_to_user_tool.h"

#include "agents/tools/run_tool.h"

#include <gtest/gtest.h>

namespace corvanel::agents::tools {
namespace {

using testing::output_text;
using testing::run_tool;

using testing::j;

// The caller keeps this shared pointer while the tool holds the same context, so a test can see
// what a call changed.
plan::TurnToolContextPtr context_with(bool question_pending, bool probe_concluded) {
  plan::TurnToolState state;
  state.question_pending = question_pending;
  state.probe_concluded = probe_concluded;
  return std::make_shared<plan::TurnToolContext>(std::move(state));
}

// Spelled out in full, unlike the texts taken from the header, so a change of wording shows up
// here.
constexpr std::string_view kProbeDoneNoStrandsText =
    "Invalid tool input for tool probe_done: assessment.strands must be a non-empty array of {strand, assessment} entries";
const char* kAssessment = R"({"assessment":{"strands":[{"strand":"Vectors","assessment":"Solid floor."}]}})";

// The rows fix the order of the guards: a pending question wins over a concluded probe, and a
// concluded probe wins over bad arguments, so `{}` after the conclusion gets the "twice" text.
// Only then is strands looked at, and only for being a non-empty array: `[5]` passes.
TEST(ProbeDoneTool, GuardsTheMomentThenConcludesOnce) {
  struct Case {
    bool pending;
    bool concluded;
    const char* arguments;
    std::string_view answer;
  };
  for (const auto& c : std::vector<Case>{
           {false, false, kAssessment, kProbeDoneText},
           {false, false, R"({"assessment":{"strands":[{"strand":"x"}],"summary":"ok"}})", kProbeDoneText},
           {false, false, R"({"assessment":{"strands":[5]}})", kProbeDoneText},
           {true, false, kAssessment, kProbeDoneQuestionPendingText},
           {true, true, kAssessment, kProbeDoneQuestionPendingText},
           {false, true, kAssessment, kProbeDoneTwiceText},
           {false, true, "{}", kProbeDoneTwiceText},
           {false, false, R"({"assessment":{"strands":[]}})", kProbeDoneNoStrandsText},
           {false, false, R"({"assessment":{"summary":"s"}})", kProbeDoneNoStrandsText},
           {false, false, R"({"assessment":{"strands":{"strand":"x"}}})", kProbeDoneNoStrandsText},
           {false, false, R"({"assessment":"all strands fine"})", kProbeDoneNoStrandsText},
           {false, false, R"([1])", kProbeDoneNoStrandsText},
       }) {
    auto context = context_with(c.pending, c.concluded);
    auto output = run_tool(*new_probe_done_tool(context), j(c.arguments));
    const bool ok = c.answer == kProbeDoneText;
    EXPECT_EQ(output_text(output), c.answer) << c.arguments;
    EXPECT_EQ(output.is_error, !ok);
    EXPECT_EQ(output.details, ok ? (Json{{"ok", true}}) : Json(nullptr));
    // A refusal leaves the flag as it was, and only a successful call turns it from false to true.
    EXPECT_EQ(context->read_probe_concluded(), c.concluded || ok) << c.arguments;
  }
}

// Nothing is reset between the two calls, so the flag set by the first is what refuses the second.
TEST(ProbeDoneTool, SecondCallOfTheStepIsRefused) {
  auto context = context_with(false, false);
  auto tool = new_probe_done_tool(context);
  EXPECT_FALSE(run_tool(*tool, j(kAssessment)).is_error);
  EXPECT_EQ(output_text(run_tool(*tool, j(kAssessment))), kProbeDoneTwiceText);

  EXPECT_EQ(tool->name(), "probe_done");
  EXPECT_EQ(tool->kind(), corvanel::tools::ToolKind::ordinary);
  EXPECT_FALSE(tool->flag());
  EXPECT_TRUE(tool->description().starts_with("Conclude the probe by publishing your assessment of the learner."));
  EXPECT_NE(tool->description().find("SAME"), std::string::npos);
  // Comparing the dumped text pins the order of the keys as well as their content.
  EXPECT_EQ(tool->input_schema().dump(),
            R"({"type":"object","properties":{"assessment":{"type":"object","properties":{"strands":{"type":"array",)"
            R"("minItems":1,"items":{"type":"object","properties":{"strand":{"type":"string","description":"The strand's )"
            R"(name, phrased so a plan node can hang off it."},"assessment":{"type":"string","description":"Your read of )"
            R"(the learner's edge on this strand: floor, ceiling, misconceptions, what to build from."}},"required":)"
            R"(["strand","assessment"]}},"summary":{"type":"string","description":"Overall synthesis: the learner's )"
            R"(apparent goal and where teaching should enter."}},"required":["strands"]}},"required":["assessment"]})");
}

TEST(SendToUserTool, RefusesOnlyABlankMessage) {
  SendToUserTool tool;
  const std::string refused = "Invalid tool input for tool send_to_user: message must not be empty";
  for (const auto* arguments : {R"({"message":" \t\n "})", R"({"message":""})", R"({"message":"\u3000\u00a0"})",
                                R"({"message":5})", R"({})", R"("hello")"}) {
    auto output = run_tool(tool, j(arguments));
    EXPECT_EQ(output_text(output), refused) << arguments;
    EXPECT_TRUE(output.is_error);
    EXPECT_TRUE(output.details.is_null());
  }
  const char* table = "  | a | b |\n|---|---|\n| $x^2$ | $$\\int_0^1 x\\,dx$$ |\n```cpp\nint x;\n```  ";
  Json arguments = Json{{"message", table}};
  // Cancelled before the first call, and the message is still delivered.
  base::CancelSignal cancel;
  cancel.cancel();
  // The second round shows that sending the same text again is not refused.
  for (int i = 0; i < 2; ++i) {
    auto output = run_tool(tool, arguments, cancel);
    EXPECT_EQ(output_text(output), kSendToUserDeliveredText);
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(output.details.dump(), R"({"delivered":true})");
  }
  EXPECT_EQ(arguments["message"], table);
  EXPECT_EQ(tool.kind(), corvanel::tools::ToolKind::ordinary);
  EXPECT_FALSE(tool.flag());
  // minLength stops only the empty string; a message of spaces meets this schema and is left to
  // the tool's own check.
  EXPECT_EQ(tool.input_schema().dump(),
            R"({"type":"object","properties":{"message":{"type":"string","minLength":1,"description":"The )"
            R"(learner-facing message (markdown + LaTeX)."}},"required":["message"]})");
  EXPECT_TRUE(tool.description().starts_with("Deliver learner-facing prose."));
  EXPECT_NE(tool.description().find("Question content still belongs in the question tools, never here."), std::string::npos);
}

}  // namespace
}  // namespace corvanel::agents::tools
