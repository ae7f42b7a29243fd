/*
 * Derives each fact by scanning the session's messages anew on every call; nothing is cached and
 * the record is not changed. Most scans follow one path: take an assistant message that is a valid
 * turn, look at its tool calls, then judge a call by the tool results carrying its id. Two
 * readings of those results exist side by side. The lookups of open questions consider results
 * placed after the last assistant message, while success checks and question counts take the first
 * matching result anywhere in the record. Where the probe ended feeds both the probe's question
 * count and the session phase.
 */
#include "store/learning/transcript_state.h"

#include <unordered_map>
#include <unordered_set>

namespace corvanel::store::learning {
namespace {

using session::AssistantMessage;
using session::Block;
using session::MarkerMessage;
using session::SessionRecord;
using session::StoredMessage;
using session::ToolCallBlock;
using session::ToolResultMessage;

// The index must be below the message count, as it is not checked here. Null covers both a message
// of another role and an assistant turn that failed or was aborted, so callers skip the two alike.
// The pointer refers into the record's own messages.
const AssistantMessage* valid_turn_at(const SessionRecord& record, std::size_t index) {
  const auto* reply = std::get_if<AssistantMessage>(&record.messages[index]);
  return reply != nullptr && is_valid_turn(*reply) ? reply : nullptr;
}

// The first tool result of the whole transcript that answers the call.
const ToolResultMessage* first_result(const SessionRecord& record, std::string_view call_id) {
  // The search begins at the start of the record, not at the call, so of two results with the same
  // id the earlier one decides.
  for (const StoredMessage& message : record.messages) {
    const auto* result = std::get_if<ToolResultMessage>(&message);
    if (result != nullptr && result->tool_call_id == call_id) return result;
  }
  return nullptr;
}

// A call still without a result has not succeeded; count_questions_asked takes the opposite view
// of that case and counts it.
bool succeeded(const SessionRecord& record, std::string_view call_id) {
  const ToolResultMessage* result = first_result(record, call_id);
  return result != nullptr && !result->is_error;
}

// Visits the calls in content order and cannot be stopped early, so callers looking for a single
// match keep a flag.
template <class F>
void for_each_call(const AssistantMessage& reply, F&& f) {
  for (const Block& block : reply.content) {
    if (const auto* call = std::get_if<ToolCallBlock>(&block)) f(*call);
  }
}

// Both scans start one past the problem's message, so a "conclude" in the same message as the
// problem does not close it. A marker closes it by being there; a "conclude" also needs a valid
// turn and a successful result.
bool closed_after(const SessionRecord& record, std::size_t problem_index) {
  for (std::size_t i = problem_index + 1; i < record.messages.size(); ++i) {
    if (const auto* marker = std::get_if<MarkerMessage>(&record.messages[i]);
        marker != nullptr && marker->custom_type == "problem-dismissed")
      return true;
  }
  for (std::size_t i = problem_index + 1; i < record.messages.size(); ++i) {
    const AssistantMessage* reply = valid_turn_at(record, i);
    if (reply == nullptr) continue;
    bool concluded = false;
    for_each_call(*reply, [&](const ToolCallBlock& call) {
      // Testing the flag first spares another search of the transcript once a match is found.
      if (!concluded && call.name == "conclude" && succeeded(record, call.id)) concluded = true;
    });
    if (concluded) return true;
  }
  return false;
}

// Borrows from the record: the pointer and the id views refer to its messages, so an AskedTurn
// must not outlive them or a change to the list.
struct AskedTurn {
  const AssistantMessage* reply;
  std::unordered_set<std::string_view> answered;  // call ids the tool results after it answer
};

// The last assistant message, passing over later messages of other roles, when it is a valid
// turn.
std::optional<AskedTurn> last_assistant_turn(const SessionRecord& record) {
  // The index stops one past the last assistant message, so 0 means there is none. With user,
  // assistant, tool result it stops at 2: the reply is message 1, and answers are gathered from
  // message 2 on.
  std::size_t index = record.messages.size();
  while (index > 0 && !std::holds_alternative<AssistantMessage>(record.messages[index - 1])) --index;
  if (index == 0) return std::nullopt;
  const auto& reply = std::get<AssistantMessage>(record.messages[index - 1]);
  // A failed or aborted last turn gives nothing, rather than falling back to an earlier turn whose
  // questions are no longer current.
  if (!is_valid_turn(reply)) return std::nullopt;
  AskedTurn asked{&reply, {}};
  for (std::size_t i = index; i < record.messages.size(); ++i) {
    if (const auto* result = std::get_if<ToolResultMessage>(&record.messages[i]))
      asked.answered.insert(result->tool_call_id);
  }
  return asked;
}

// The arguments may be any JSON value, so the object and string checks must come before the lookup
// and get_ref, which throws on a wrong type.
bool has_node_id(const ToolCallBlock& call) {
  if (!call.arguments.is_object()) return false;
  auto it = call.arguments.find("nodeId");
  return it != call.arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

bool is_valid_turn(const AssistantMessage& message) {
  return !message.error_message && message.stop_reason != "aborted" && message.stop_reason != "error";
}

std::optional<PendingQuestion> pending_learner_question(const SessionRecord& record) {
  auto asked = last_assistant_turn(record);
  if (!asked) return std::nullopt;
  for (const Block& block : asked->reply->content) {
    const auto* call = std::get_if<ToolCallBlock>(&block);
    // Answered questions are passed over: when a turn asks two and only the first has a result,
    // the second is the pending one.
    if (call == nullptr || !is_question_tool(call->name) || asked->answered.contains(call->id)) continue;
    return PendingQuestion{asked->reply->id, call->id, call->name, call->arguments};
  }
  return std::nullopt;
}

// Unlike pending_learner_question, this finds any unanswered question of the turn, not just the
// first. An id that belongs to a tool outside the question list gives none.
std::optional<OpenToolCall> find_open_tool_call(const SessionRecord& record, std::string_view call_id) {
  auto asked = last_assistant_turn(record);
  if (!asked || asked->answered.contains(call_id)) return std::nullopt;
  for (const Block& block : asked->reply->content) {
    const auto* call = std::get_if<ToolCallBlock>(&block);
    if (call != nullptr && call->id == call_id && is_question_tool(call->name)) return OpenToolCall{call->id, call->name};
  }
  return std::nullopt;
}

bool last_message_is_dismissal(const SessionRecord& record) {
  if (record.messages.empty()) return false;
  const StoredMessage& last = record.messages.back();
  if (const auto* result = std::get_if<ToolResultMessage>(&last)) {
    // Details are optional and of no fixed shape; a missing key or the text "true" does not count
    // as a dismissal.
    if (!result->details || !result->details->is_object()) return false;
    auto dismissed = result->details->find("dismissed");
    return dismissed != result->details->end() && dismissed->is_boolean() && dismissed->get<bool>();
  }
  const auto* marker = std::get_if<MarkerMessage>(&last);
  return marker != nullptr && marker->custom_type == "problem-dismissed";
}

std::optional<PracticeProblem> current_practice_problem(const SessionRecord& record) {
  // The test reads the index before lowering it, so the body sees size - 1 down to 0, and an empty
  // record is never indexed.
  for (std::size_t index = record.messages.size(); index-- > 0;) {
    const AssistantMessage* reply = valid_turn_at(record, index);
    if (reply == nullptr) continue;
    for (const Block& block : reply->content) {
      const auto* call = std::get_if<ToolCallBlock>(&block);
      // A "problem" call that failed or has no result yet is passed over, leaving an earlier
      // successful one to decide.
      if (call == nullptr || call->name != "problem" || !succeeded(record, call->id)) continue;
      // The latest posed problem decides, open or closed.
      if (closed_after(record, index)) return std::nullopt;
      return PracticeProblem{call->id, call->arguments};
    }
  }
  return std::nullopt;
}

ProbeCompletion probe_completed(const SessionRecord& record) {
  for (std::size_t index = 0; index < record.messages.size(); ++index) {
    const AssistantMessage* reply = valid_turn_at(record, index);
    if (reply == nullptr) continue;
    for (const Block& block : reply->content) {
      const auto* call = std::get_if<ToolCallBlock>(&block);
      if (call != nullptr && call->name == "probe_done" && succeeded(record, call->id)) return {true, index};
    }
  }
  // Returning the message count as the index lets count_probe_questions take the whole transcript
  // without a special case.
  return {false, record.messages.size()};
}

bool is_probe_done(const SessionRecord& record) { return probe_completed(record).completed; }

std::uint64_t count_questions_asked(std::span<const StoredMessage> messages, const SessionRecord& record) {
  // Whether the first result answering each call is an error, found in one pass.
  std::unordered_map<std::string_view, bool> first_result_is_error;
  // The whole record is read even when `messages` is a part of it, since an answer may lie beyond
  // that part. try_emplace keeps an existing entry, so the first result per id decides, as in
  // first_result.
  for (const StoredMessage& message : record.messages) {
    if (const auto* result = std::get_if<ToolResultMessage>(&message))
      first_result_is_error.try_emplace(result->tool_call_id, result->is_error);
  }
  std::uint64_t count = 0;
  for (const StoredMessage& message : messages) {
    const auto* reply = std::get_if<AssistantMessage>(&message);
    if (reply == nullptr || !is_valid_turn(*reply)) continue;
    for_each_call(*reply, [&](const ToolCallBlock& call) {
      if (!is_question_tool(call.name)) return;
      auto found = first_result_is_error.find(call.id);
      // Of three question calls, one answered normally, one by an error and one not at all, two
      // are counted.
      if (found == first_result_is_error.end() || !found->second) ++count;
    });
  }
  return count;
}

std::uint64_t count_probe_questions(const SessionRecord& record) {
  // The end is exclusive: with the probe concluded in message 6, messages 0 to 5 are counted.
  const std::size_t end = probe_completed(record).message_index;
  return count_questions_asked(std::span(record.messages).first(end), record);
}

// The order of the checks sets their precedence. A practice session is known by its kind alone,
// and a tagged check outranks the probe, even one that was never concluded. The tagged call need
// not have succeeded or been answered.
SessionPhase classify_session_phase(const SessionRecord& record) {
  if (record.kind == "practice") return SessionPhase::practice;
  for (std::size_t index = 0; index < record.messages.size(); ++index) {
    const AssistantMessage* reply = valid_turn_at(record, index);
    if (reply == nullptr) continue;
    bool tagged = false;
    for_each_call(*reply, [&](const ToolCallBlock& call) {
      if ((call.name == "open_response" || call.name == "explain" || call.name == "quiz") && has_node_id(call))
        tagged = true;
    });
    if (tagged) return SessionPhase::tagged_checks;
  }
  return is_probe_done(record) ? SessionPhase::probe_concluded : SessionPhase::probing;
}

std::optional<session::MessageQuote> pending_explain_quote(const SessionRecord& record) {
  if (record.messages.empty()) return std::nullopt;
  const auto* request = std::get_if<session::UserMessage>(&record.messages.back());
  // Any message after the request, a marker included, takes the last place and so ends the pending
  // state.
  if (request == nullptr || !session::quote_intent_is_explain(*request)) return std::nullopt;
  return session::message_quote(*request);
}

}  // namespace corvanel::store::learning
