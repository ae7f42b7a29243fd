#pragma once
// Facts read from a session's transcript by the tool names it holds.
#include <string_view>

namespace corvanel::store::learning {

// The tools that pose a question to the learner: "quiz", "probe", "recall", "explain",
// "open_response" and "ask_user_question" (exact names).
bool is_question_tool(std::string_view tool_name);

}  // namespace corvanel::store::learning
