#pragma once
// The last stage of a turn's step loop: records what the turn changed in the working session
// (the plan the tools hold, a snapshot of the plan after a plan_init, the turn's token usage,
// the update time), makes the final save, reports the end on the turn's event sink and
// builds the outcome the turn body settles with. Runs once per turn, whatever the end.
//
//   TurnState state = ...;                  // filled by the step loop
//   TurnOutcome outcome = co_await settle_turn(state, agent, context, session, save);
#include "agents/turn/tool_timing.h"
#include "agents/turn/turn_agent.h"
#include "agents/turn/turn_engine_context.h"
#include "agents/turn/turn_outcome.h"
#include "store/session/record.h"
#include "store/session/usage.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::turn {

// What the step loop keeps for the length of one turn.
struct TurnState {
  std::string turn_id;
  Instant turn_start{};
  std::uint32_t steps = 0;  // model requests made; the first step is 1
  std::vector<std::string> appended_ids;
  std::vector<std::string> drained_note_ids;  // every inbox note taken, appended or not
  std::vector<store::session::CallUsage> step_usages;  // one per step that produced a message
  std::optional<std::string> first_reply_id;
  std::optional<std::string> plan_call_id;  // the last successful plan_init of the turn
  std::vector<std::string> delivered_texts;  // the messages of the successful send_to_user calls
  bool probe_phase_at_start = false;
  bool probe_concluded_at_start = false;
  bool probe_concluded_in_turn = false;
  bool conclusion_delivered = false;
  bool delivered_after_conclusion = false;
  TurnEnd end = TurnEnd::completed;
  std::optional<std::string> failure_text;  // set with a failed end
  TurnFinishReason failure_reason = TurnFinishReason::error;
};

// "Prober", "Teacher", "Practice": how the timing events name the turn's agent.
std::string_view turn_agent_word(TurnMode mode);

// Ends the turn failed with `text` and `reason`.
void fail_turn(TurnState& state, std::string text, TurnFinishReason reason);

// The plan snapshot message after a plan_init call: "plan-block-{call id}", each node of the
// plan with its status ("current", "visited", "upcoming") and every edge, stamped now.
store::session::MarkerMessage plan_snapshot_message(const store::session::SessionRecord& session,
                                                    const plan::PlanTree& plan, std::string_view plan_call_id);

// Never fails: a failed save turns the end into failed (keeping an earlier failure's reason).
boost::asio::awaitable<TurnOutcome> settle_turn(TurnState& state, const TurnAgent& agent,
                                                const TurnEngineContext& context,
                                                store::session::SessionRecord& session, const TurnSessionSave& save);

}  // namespace corvanel::agents::turn
