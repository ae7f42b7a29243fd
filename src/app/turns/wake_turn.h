#pragma once
// The wake turn: a turn of a chat that no learner message started, run when the job registry's
// wake task finds notes (a job's result, the probe's hand-off) queued for an idle chat. It
// claims the chat's turn, compacts, hands the notes back to the registry (so that the turn's
// inbox receives them when it registers) and runs the ordinary turn body under its guard.
//
//   state->job_registry->set_wake_starter(wake_starter(state));   // state set-up, once

#include "agents/jobs/job_registry.h"
#include "app/turns/turn_task.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

// Outcome texts of a wake that could not run.
inline constexpr std::string_view kWakeShuttingDown = "server is shutting down";
inline constexpr std::string_view kWakeChatNotFound = "chat not found";
inline constexpr std::string_view kWakeCrashed = "the wake turn crashed before settling";

// The starter the registry calls; it holds the state weakly (a state that is gone answers
// rejected "server is shutting down"). Nothing runs before the returned task is awaited.
agents::jobs::WakeStarter wake_starter(std::weak_ptr<Services> state);

boost::asio::awaitable<agents::jobs::WakeOutcome> run_wake_turn(std::weak_ptr<Services> state, std::string chat_id,
                                                                std::vector<agents::jobs::WakeCargo> notes);

// What runs the claimed turn: `run_turn_task` (the turn body under its crash guard, which
// releases the claim and settles the inbox itself); nothing when the body crashed.
using TurnTaskRunner =
    std::function<boost::asio::awaitable<std::optional<agents::turn::TurnOutcome>>(TurnStart start)>;
// run_wake_turn with the turn run by `run_turn`.
boost::asio::awaitable<agents::jobs::WakeOutcome> run_wake_turn_with(std::weak_ptr<Services> state,
                                                                     std::string chat_id,
                                                                     std::vector<agents::jobs::WakeCargo> notes,
                                                                     TurnTaskRunner run_turn);

}  // namespace corvanel::app::turns
