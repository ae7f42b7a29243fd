#pragma once
// Dismissing what the learner no longer wants to answer: a question left dangling, or the
// active practice problem. Each builds the transcript messages that close it in the session,
// or nothing when there is nothing to close.

#include "app/turns/live_turn.h"
#include "store/session/record.h"
#include "store/session/transcript.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

std::optional<store::session::StoredMessage> dismiss_active_problem(const store::session::SessionRecord& session,
                                                                   std::string_view problem_call_id);
std::optional<store::session::StoredMessage> dismiss_dangling_question(const store::session::SessionRecord& session,
                                                                      std::string_view tool_call_id,
                                                                      const Json& answer);
std::vector<store::session::StoredMessage> practice_dismissal_messages(const store::session::SessionRecord& session);
// The message that closes what the dismissal names, or nothing when it is not open any more.
std::optional<store::session::StoredMessage> dismissal_message(const store::session::SessionRecord& session,
                                                               const ParkedDismissal& dismissal);

// Writes the dismissals parked while the chat's turn ran (in order, under the chat store's
// lock) and publishes record-changed when one closed something. The learner was told they
// were accepted, so a load or save failure is logged and the dismissals are parked again for
// the next turn's settlement; a deleted chat drops them. Blocking file work.
void apply_pending_dismissals(Services& state, std::string_view chat_id, std::vector<ParkedDismissal> dismissals);

}  // namespace corvanel::app::turns
