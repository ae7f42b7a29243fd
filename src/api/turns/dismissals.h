#pragma once
// Dismissing what the learner no longer wants to answer: a question left dangling, or the
// active practice problem. Each builds the transcript messages that close it in the session,
// or nothing when there is nothing to close.

#include "store/session/record.h"
#include "store/session/transcript.h"

#include <optional>
#include <string_view>
#include <vector>

namespace corvanel::api::turns {

std::optional<store::session::StoredMessage> dismiss_active_problem(const store::session::SessionRecord& session,
                                                                   std::string_view problem_call_id);
std::optional<store::session::StoredMessage> dismiss_dangling_question(const store::session::SessionRecord& session,
                                                                      std::string_view tool_call_id,
                                                                      const Json& answer);
std::vector<store::session::StoredMessage> practice_dismissal_messages(const store::session::SessionRecord& session);

}  // namespace corvanel::api::turns
