#pragma once
// The notes of the agent layer: what a turn's model is told when a background job ends or is
// aborted, when the probe hands over to planning, and the practice session's markers that the
// chat input path and chat creation store themselves. Each builder answers a `WakeCargo`
// (display on, no kept keys) at the time its caller gives; none fails.
#include "agents/steer/turn_inbox.h"
#include "base/json.h"
#include "store/job_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::steer {

// Whether a job's result counts as a failure: research and pdf without a string `brief` or
// with one that opens "Research failed:" / "PDF failed:"; demo and visual without a non-empty
// string `html` / `svg`; other kinds never.
bool job_result_failed(std::string_view kind, const Json& result);

// "steer-<job id>", `subagent-steer`; details {jobId, kind, toolCallId, result}.
WakeCargo job_result_note(const store::JobRecord& job, std::string time);
// "steer-<job id>" (the same id as the result note: one drops the other), `subagent-abort`;
// details {jobId, kind, toolCallId}.
WakeCargo job_aborted_note(const store::JobRecord& job, std::string time);
// "probe-handoff-<chat id>", `probe-handoff`.
WakeCargo probe_handoff_note(std::string_view chat_id, std::string time);
// `practice-next`.
WakeCargo next_problem_note(std::string id, std::string time);
// `practice-thinking`: the learner's text, and their confidence (percent) when given.
WakeCargo practice_thinking_note(std::string id, std::string_view text, std::optional<std::uint8_t> confidence,
                                 std::string time);
// `problem-dismissed`, empty content: the marker of a dismissed practice problem.
WakeCargo problem_dismissed_note(std::string id, std::string time);

struct ContextProposition {
  std::string id;
  std::string name;
  std::string statement;
};
struct ContextChain {
  std::vector<std::string> premises;
  std::string conclusion;
};
// `graph-context`: the propositions a new practice session exercises, and the chains among them.
WakeCargo session_context_note(std::string id, const std::vector<ContextProposition>& propositions,
                               const std::vector<ContextChain>& chains, std::string time);

}  // namespace corvanel::agents::steer
