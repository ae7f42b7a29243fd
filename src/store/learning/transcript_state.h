#pragma once
// Facts read off a session's transcript: the question waiting for the learner, the practice
// problem being worked on, whether the opening probe was concluded, and the session's phase.
// Pure functions of the record they are given; they never fail. Which tools ask the learner a
// question is is_question_tool (transcript_scans.h).
#include "base/json.h"
#include "store/learning/transcript_scans.h"
#include "store/session/record.h"
#include "store/session/transcript_measures.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanel::store::learning {

// An assistant message without an error whose stop reason is neither "aborted" nor "error".
bool is_valid_turn(const session::AssistantMessage& message);

struct PendingQuestion {
  std::string message_id;  // the assistant message that asked
  std::string call_id;
  std::string tool_name;
  Json arguments;
};

// The first unanswered question call of the last assistant message, when that message is a
// valid turn; later messages of other roles do not hide it, and any tool result (an error
// included) answers it.
std::optional<PendingQuestion> pending_learner_question(const session::SessionRecord& record);

struct OpenToolCall {
  std::string call_id;
  std::string tool_name;
};

// The question call with this id in the last assistant message (a valid turn), while no tool
// result after that message answers it.
std::optional<OpenToolCall> find_open_tool_call(const session::SessionRecord& record, std::string_view call_id);

// Whether the transcript ends with a dismissal: a tool result whose details hold the boolean
// `dismissed` (its value), or a "problem-dismissed" marker.
bool last_message_is_dismissal(const session::SessionRecord& record);

struct PracticeProblem {
  std::string call_id;
  Json arguments;
};

// The latest successfully posed "problem" call, unless a later "problem-dismissed" marker or
// a successful "conclude" of a later valid turn closed it.
std::optional<PracticeProblem> current_practice_problem(const session::SessionRecord& record);

struct ProbeCompletion {
  bool completed = false;
  std::size_t message_index = 0;  // the concluding assistant message; the message count when not
};

// The first successful "probe_done" call of a valid turn.
ProbeCompletion probe_completed(const session::SessionRecord& record);
bool is_probe_done(const session::SessionRecord& record);

// The questions asked in `messages`, a stretch of the record's transcript: each question-tool
// call of a valid turn counts once, unless the first tool result of the whole record that
// answers it is an error; a call without a result counts.
std::uint64_t count_questions_asked(std::span<const session::StoredMessage> messages,
                                    const session::SessionRecord& record);

// The questions the probe has posed: count_questions_asked over the messages before the one
// that concluded the probe (all of them while it is open).
std::uint64_t count_probe_questions(const session::SessionRecord& record);

// 0 probing, 1 probe concluded, 2 checks tied to propositions have begun, 3 practice session.
enum class SessionPhase : std::uint8_t { probing = 0, probe_concluded = 1, tagged_checks = 2, practice = 3 };
SessionPhase classify_session_phase(const session::SessionRecord& record);

// When the last message is the learner's request to explain a quoted passage, that quote.
std::optional<session::MessageQuote> pending_explain_quote(const session::SessionRecord& record);

}  // namespace corvanel::store::learning
