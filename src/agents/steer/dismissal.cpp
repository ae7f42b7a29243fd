/*
 * Searches a session's transcript backwards for the newest dismissal marker and, when no
 * `conclude` call follows it, builds the call and result that stand in for one. The session is
 * only read, and the pair is handed back for the caller to append in the order given. Once
 * appended, the pair itself holds a `conclude` call after the marker, so asking again yields
 * nothing until a newer marker arrives.
 */
#include "agents/steer/dismissal.h"

#include "base/ids.h"

#include <algorithm>

namespace corvanel::agents::steer {

namespace session = store::session;

namespace {

constexpr std::string_view kConcludedText =
    "Problem concluded; the committed solution is now on screen. Closing words about their work are fine, once and "
    "addressed to them directly — if you already delivered them in this reply, stop with no further text — then END "
    "YOUR TURN with no further tool calls. Never pose the next problem in this same reply — it waits for their "
    "explicit go-ahead. Between problems, answer their questions about the concluded one.";

bool is_dismissal_marker(const session::StoredMessage& message) {
  const auto* marker = std::get_if<session::MarkerMessage>(&message);
  return marker && marker->custom_type == kProblemDismissedType;
}

// Looks at the call alone, not its result: a `conclude` call counts even beside text or other
// calls in the same message.
bool calls_conclude(const session::StoredMessage& message) {
  const auto* assistant = std::get_if<session::AssistantMessage>(&message);
  return assistant && std::ranges::any_of(assistant->content, [](const session::Block& block) {
           const auto* call = std::get_if<session::ToolCallBlock>(&block);
           return call && call->name == "conclude";
         });
}

}  // namespace

std::vector<session::StoredMessage> close_dismissed_problem(const session::SessionRecord& session,
                                                            std::string assistant_message_id,
                                                            std::string result_message_id, std::string time) {
  const auto& messages = session.messages;
  // A reverse search, so the range from `rbegin()` to `marker` holds exactly the messages after
  // the newest marker. With four messages and the marker second, it covers the last two; a
  // `conclude` before the marker belongs to an earlier problem and is not seen.
  const auto marker = std::find_if(messages.rbegin(), messages.rend(), is_dismissal_marker);
  if (marker == messages.rend()) return {};
  if (std::any_of(messages.rbegin(), marker, calls_conclude)) return {};

  // Shared by the call and its result below; the two must carry the same id to be matched as a
  // pair.
  const std::string call_id = base::new_id("call");

  Json arguments = Json::object();
  arguments["outcome"] = "dismissed";
  arguments["verdict"] = "The learner dismissed the problem without concluding it.";
  arguments["rung"] = nullptr;
  arguments["missClass"] = nullptr;
  arguments["retest"] = true;

  session::AssistantMessage call;
  call.id = std::move(assistant_message_id);
  call.content.emplace_back(session::ToolCallBlock{call_id, "conclude", std::move(arguments), {}});
  // Copied here because the result still needs `time`, which is moved only at its last use.
  call.timestamp = time;
  call.provider = "corvanel";
  call.model = "synthetic";
  call.stop_reason = "toolUse";

  session::ToolResultMessage result;
  result.id = std::move(result_message_id);
  result.tool_call_id = call_id;
  result.tool_name = "conclude";
  result.content.emplace_back(session::TextBlock{std::string(kConcludedText), {}});
  result.details = Json{{"synthesized", true}, {"outcome", "dismissed"}};
  result.is_error = false;
  result.timestamp = std::move(time);

  std::vector<session::StoredMessage> closing;
  closing.reserve(2);
  closing.emplace_back(std::move(call));
  closing.emplace_back(std::move(result));
  return closing;
}

}  // namespace corvanel::agents::steer
