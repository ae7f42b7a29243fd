#pragma once
// One chat turn, run detached from the request that admitted it. `run_turn_task` runs the
// turn body as a task of its own and guards it: when the body crashes the learner is told,
// the failure is remembered and the chat's turn slot is released.
//
//   co_spawn(executor, run_turn_task(TurnStart{resolved, session, state, turn, retry}), detached);

#include "agents/turn/turn_outcome.h"
#include "app/turns/live_turn.h"
#include "app/turns/turn_engine.h"
#include "store/session/record.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

struct TurnStart {
  ResolvedEngine resolved;
  // The record as stored with the learner's input: the turn's working copy.
  store::session::SessionRecord session;
  std::shared_ptr<Services> state;
  LiveTurnPtr turn;  // the chat's claim; its chat id is the turn's
  bool retry = false;
};

// The outcome, or nothing when the body crashed.
boost::asio::awaitable<std::optional<agents::turn::TurnOutcome>> run_turn_task(TurnStart start);
boost::asio::awaitable<agents::turn::TurnOutcome> run_turn(TurnStart start);

}  // namespace corvanel::app::turns
