/*
 * Closes what a learner dismissed by building transcript messages from a session it only reads;
 * the builders take no lock and save nothing. apply_pending_dismissals does the writing: it loads
 * the chat once under its lock, passes the parked entries through dismissal_message, appends what
 * comes back and saves. An entry that no longer matches anything open adds nothing, and each is
 * judged against the session as the earlier ones left it.
 */
#include "app/turns/dismissals.h"

#include "agents/steer/dismissal.h"
#include "agents/steer/notes.h"
#include "app/services.h"
#include "base/ids.h"
#include "base/log.h"
#include "store/learning/transcript_state.h"
#include "store/session/store.h"

#include <string>
#include <utility>

namespace corvanel::app::turns {

using store::session::StoredMessage;

namespace {

constexpr std::string_view kDismissalsLog = "corvanel_api::turns";
constexpr std::string_view kDismissedQuestionText = "The learner dismissed this question without answering.";

}  // namespace

std::optional<StoredMessage> dismiss_active_problem(const store::session::SessionRecord& session,
                                                    std::string_view problem_call_id) {
  // The id must name the current problem: a late dismissal of problem A, once B is current, yields
  // nothing and leaves B open.
  auto problem = store::learning::current_practice_problem(session);
  if (!problem || problem->call_id != problem_call_id) return std::nullopt;
  return StoredMessage(agents::steer::problem_dismissed_note(base::new_id("msg"), base::now_iso_timestamp()));
}

std::optional<StoredMessage> dismiss_dangling_question(const store::session::SessionRecord& session,
                                                       std::string_view tool_call_id, const Json& answer) {
  auto open = store::learning::find_open_tool_call(session, tool_call_id);
  if (!open) return std::nullopt;
  // Only a boolean true counts as a dismissal: {"dismissed": true} passes, while {"dismissed":
  // "true"}, {"dismissed": 1} or a bare string yields nothing. The type is tested before
  // get<bool>, so a value of another type is never converted.
  if (!answer.is_object()) return std::nullopt;
  auto dismissed = answer.find("dismissed");
  if (dismissed == answer.end() || !dismissed->is_boolean() || !dismissed->get<bool>()) return std::nullopt;
  auto text = answer.find("text");
  store::session::ToolResultMessage result;
  result.id = base::new_id("msg");
  result.tool_call_id = std::string(tool_call_id);
  // Name and call id come from the open call, so the result pairs with it in the transcript.
  result.tool_name = open->tool_name;
  // A string under "text" is stored as it stands, even an empty one; if the key is missing or
  // holds, say, a number, the fixed sentence stands in.
  result.content.push_back(store::session::TextBlock{
      text != answer.end() && text->is_string() ? text->get<std::string>() : std::string(kDismissedQuestionText), {}});
  result.details = answer;
  result.is_error = false;
  result.timestamp = base::now_iso_timestamp();
  return StoredMessage(std::move(result));
}

std::vector<StoredMessage> practice_dismissal_messages(const store::session::SessionRecord& session) {
  if (session.kind != "practice") return {};
  return agents::steer::close_dismissed_problem(session, base::new_id("msg"), base::new_id("msg"),
                                                base::now_iso_timestamp());
}

std::optional<StoredMessage> dismissal_message(const store::session::SessionRecord& session,
                                               const ParkedDismissal& dismissal) {
  if (const auto* question = std::get_if<DismissedQuestion>(&dismissal)) {
    return dismiss_dangling_question(session, question->tool_call_id, question->answer);
  }
  // With the question handled above, the problem is the one alternative left, so std::get matches.
  // A third kind of ParkedDismissal would need its own branch before this line.
  return dismiss_active_problem(session, std::get<DismissedProblem>(dismissal).problem_call_id);
}

void apply_pending_dismissals(Services& state, std::string_view chat_id, std::vector<ParkedDismissal> dismissals) {
  if (dismissals.empty()) return;
  // Moves the entries out of the vector, so it must be the last use of them: both callers return
  // at once. The entries go behind any dismissal queued in the meantime.
  auto park_again = [&](std::string_view what, const std::string& error) {
    log::warn(kDismissalsLog, "parked dismissals not applied; kept for the next turn chat={} step={} error={}", chat_id, what,
              error);
    for (auto& dismissal : dismissals) state.live_turns.queue_dismissal(chat_id, std::move(dismissal));
  };
  bool appended = false;
  {
    // Held from the load to the save, so that another writer taking this lock cannot slip in
    // between and have its change overwritten.
    auto lock = state.chats->lock(chat_id);
    auto loaded = state.chats->load_session(chat_id);
    if (!loaded) return park_again("load", loaded.error().text());
    if (!*loaded) return;  // the chat was deleted: nothing left to close
    store::session::SessionRecord& session = **loaded;
    // Read by const reference: the entries must still be whole if the save below fails and they
    // are parked again.
    for (const auto& dismissal : dismissals) {
      if (auto message = dismissal_message(session, dismissal)) {
        session.messages.push_back(std::move(*message));
        appended = true;
      }
    }
    if (appended) session.updated_at = base::now_iso_timestamp();
    if (auto saved = state.chats->save_session(session); !saved) return park_again("save", saved.error().text());
  }
  // Published after the scope has released the chat lock and only after a successful save, so a
  // listener that reads the chat finds the new messages.
  if (appended) publish_event(state.events, app_event::RecordChanged{std::string(chat_id)});
}

}  // namespace corvanel::app::turns
