/*
 * Compares the name with a fixed list, case included, so "Quiz" is not a question tool.
 */
#include "store/learning/transcript_scans.h"

namespace corvanel::store::learning {

bool is_question_tool(std::string_view tool_name) {
  return tool_name == "quiz" || tool_name == "probe" || tool_name == "recall" || tool_name == "explain" ||
         tool_name == "open_response" || tool_name == "ask_user_question";
}

}  // namespace corvanel::store::learning
