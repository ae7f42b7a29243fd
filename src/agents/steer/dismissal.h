#pragma once
// The two messages that close a practice problem the learner dismissed: a synthetic assistant
// step holding one `conclude` call (outcome "dismissed") and that call's result, which tells
// the model the problem is concluded. The chat input path appends them ahead of the learner's
// next input in a practice session.
//
// The conclude call gets an id of its own, minted here ("call_..."): the problem's call already
// has its result in the transcript, and a second call or result under the same id would make
// every later model request invalid.
#include "store/session/record.h"

#include <string>
#include <vector>

namespace corvanel::agents::steer {

inline constexpr std::string_view kProblemDismissedType = "problem-dismissed";

// Nothing when the transcript holds no "problem-dismissed" marker, or when an assistant message
// after the newest marker calls `conclude`; otherwise the assistant message (id
// `assistant_message_id`) and the tool result (id `result_message_id`), in that order, both
// stamped `time`.
std::vector<store::session::StoredMessage> close_dismissed_problem(const store::session::SessionRecord& session,
                                                                   std::string assistant_message_id,
                                                                   std::string result_message_id, std::string time);

}  // namespace corvanel::agents::steer
