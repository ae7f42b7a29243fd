/*
 * Offers a one-field input schema and a reply step that either refuses the message or acknowledges
 * it. The acknowledgement carries a fixed text and a small JSON flag, not the message.
 */
#include "agents/tools/send_to_user_tool.h"

#include "agents/tools/input_schema.h"
#include "base/unicode.h"

namespace corvanel::agents::tools {

std::string SendToUserTool::description() const {
  return "Deliver learner-facing prose. All prose meant for the learner goes through this tool: one non-empty message "
         "per call, Markdown and LaTeX supported and shown to the learner verbatim. Question content still belongs in "
         "the question tools, never here. The learner sees the message the moment you call this tool, so never "
         "repeat, recap or paraphrase it in your ordinary response text, neither as a summary nor as a closing line. "
         "The call neither pauses nor ends the turn: once everything is delivered and nothing new remains, end the "
         "turn with no further text.";
}

Json SendToUserTool::input_schema() const {
  Json message = Json::object();
  message["type"] = "string";
  // Refuses "" at the schema check, but a message of spaces or newlines still passes it; `answer`
  // catches that one.
  message["minLength"] = 1;
  message["description"] = "The learner-facing message (markdown + LaTeX).";
  return tool_input_schema({{"message", std::move(message), true}});
}

corvanel::tools::ToolReply SendToUserTool::answer(const Json& arguments) const {
  // Stays empty when the arguments are no object or the field is missing or not a string, so those
  // cases get the same refusal as a blank message. The view borrows from `arguments`, which
  // outlives it.
  std::string_view message;
  if (arguments.is_object()) {
    if (auto found = arguments.find("message"); found != arguments.end() && found->is_string()) {
      message = found->get_ref<const std::string&>();
    }
  }
  // Trimming serves the test alone; "  hi " is accepted.
  if (base::trim(message).empty()) return corvanel::tools::error_reply(invalid_input_text(name(), {"message must not be empty"}));
  return corvanel::tools::text_reply(std::string(kSendToUserDeliveredText), Json{{"delivered", true}});
}

corvanel::tools::ToolHandle new_send_to_user_tool() { return std::make_shared<SendToUserTool>(); }

}  // namespace corvanel::agents::tools
