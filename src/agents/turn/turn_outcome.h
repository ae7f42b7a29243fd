#pragma once
// What a chat turn's step loop hands back to the turn body once the turn is settled: what it
// appended, which inbox notes it took (and whether they reached the disk), and how it ended.
//
//   TurnOutcome outcome = co_await drive_turn_engine(agent, context, session, save);
//   if (outcome.end == TurnEnd::failed) record_turn_failure(..., *outcome.failure_text);

#include "agents/turn/turn_events.h"
#include "store/session/usage.h"

#include <optional>
#include <string>
#include <vector>

namespace corvanel::agents::turn {

struct TurnOutcome {
  // Every message appended during the turn, in order.
  std::vector<std::string> appended_ids;
  // The drained inbox notes: acknowledged when the settlement save succeeded, else unsaved.
  std::vector<std::string> acknowledged_note_ids;
  std::vector<std::string> unsaved_note_ids;
  // The last successful plan_init call of the turn.
  std::optional<std::string> plan_call_id;
  // Absent when the turn appended no assistant message.
  std::optional<store::session::TurnUsage> turn_usage;
  TurnEnd end = TurnEnd::completed;
  // Present exactly when `end` is failed.
  std::optional<std::string> failure_text;
  // Meaningful only when `end` is failed.
  TurnFinishReason failure_reason = TurnFinishReason::error;
  // The probe concluded during this turn (set now, not at its start).
  bool probe_concluded = false;
};

}  // namespace corvanel::agents::turn
