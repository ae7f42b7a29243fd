#pragma once
// send_to_user: the teaching agent's channel for learner-facing prose. The message is the
// call's own argument and reaches the learner from the transcript; the tool only refuses a blank
// message and acknowledges the rest with a fixed text that tells the model not to repeat it.
// Stateless: one instance serves any number of calls.
#include "tools/registry.h"

namespace corvanel::agents::tools {

inline constexpr std::string_view kSendToUserDeliveredText =
    "Delivered — the learner is reading it now. Do not repeat or summarize it. If nothing new remains to say, end "
    "your turn with no further text.";

class SendToUserTool final : public corvanel::tools::ImmediateTool {
 public:
  std::string name() const override { return "send_to_user"; }
  std::string description() const override;
  Json input_schema() const override;

 private:
  // The call's whole work; it never waits.
  corvanel::tools::ToolReply answer(const Json& arguments) const override;
};

corvanel::tools::ToolHandle new_send_to_user_tool();

}  // namespace corvanel::agents::tools
