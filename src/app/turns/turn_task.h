#pragma once
// One chat turn, run detached from the request that admitted it. `run_turn_task` runs the
// turn body as a task of its own and guards it: when the body crashes the learner is told,
// the failure is remembered and the chat's turn slot is released.
//
//   co_spawn(executor, run_turn_task(TurnStart{resolved, session, state, turn, retry}), detached);
//
// Admission may prepare the turn once the input is stored (`prepare_turn`) and hand that in.

#include "agents/turn/turn_outcome.h"
#include "app/turns/live_turn.h"
#include "app/turns/turn_engine.h"
#include "store/session/record.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

// What a crashed turn tells the learner when its latest step may not have reached the disk
// (also said at start of a turn a stop cut off).
inline constexpr std::string_view kTurnCrashUnsavedText =
    "the turn failed unexpectedly before it could finish — its latest step may not have been saved; send your "
    "message again";

// What a turn makes of its record before it starts (`prepare_turn`).
struct PreparedTurn;

struct TurnStart {
  ResolvedEngine resolved;
  // The record as stored with the learner's input: the turn's working copy.
  store::session::SessionRecord session;
  std::shared_ptr<Services> state;
  LiveTurnPtr turn;  // the chat's claim; its chat id is the turn's
  bool retry = false;
  // Made from the same record with the same engine and settings; not used by a retry.
  std::shared_ptr<PreparedTurn> prepared;
};

// The turn's agent and its first request, encoded, made from the record stored with the
// learner's input before the turn starts: pure, it publishes, registers and sends nothing.
// Nothing when the settings the engine was chosen from are not in hand.
std::shared_ptr<PreparedTurn> prepare_turn(const Services& state, const ResolvedEngine& resolved,
                                           const store::session::SessionRecord& record);

// The outcome, or nothing when the body crashed.
boost::asio::awaitable<std::optional<agents::turn::TurnOutcome>> run_turn_task(TurnStart start);
boost::asio::awaitable<agents::turn::TurnOutcome> run_turn(TurnStart start);

}  // namespace corvanel::app::turns
