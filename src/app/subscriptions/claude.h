#pragma once
// The learner's actions on the Claude connection: Connect Claude (install the pinned Claude
// Code program, start its sign-in without a window and wait until it reports the learner
// signed in), cancel the wait, and disconnect (the program's stored sign-in removed). The run
// reports only through the Connect Claude state and one subscriptions-changed at its end.
// "cancel" reaches only a run that waits for the learner: a download in progress goes on, and
// its run proceeds to the sign-in.
//
// Overlapping runs: a new run that reaches its sign-in replaces the one waiting before it
// (whose wait is cancelled and ends with its own text), one install runs at a time, and a run
// that was replaced clears neither the newer run's handle nor its phase.
#include "app/event_bus.h"
#include "app/refusal.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace corvanel::providers::connections {
class ConnectClaudeState;
}

namespace corvanel::app {

struct Services;

struct ConnectClaudeTiming {
  // How often the sign-in status is probed while the program's sign-in runs.
  std::chrono::milliseconds probe_interval{2000};
};

// One run: install, the configuration folder, the sign-in child, the wait, the clean-up and a
// last state probe. Failures are logged ("Connect Claude did not complete error=...") and,
// from the sign-in on, kept as lastError.
boost::asio::awaitable<void> run_connect_claude(std::shared_ptr<providers::connections::ConnectClaudeState> state,
                                                EventBus events, ConnectClaudeTiming timing = {});

// "login" and "retry" (a run started, not awaited), "cancel", "disconnect"; any other op is
// refused with "unknown op <op> for the Claude connection".
boost::asio::awaitable<std::expected<Json, Refusal>> change_claude_subscription(std::shared_ptr<Services> services,
                                                                                std::string op);

// For tests of a folder job that ends by an exception, which no state of the disk makes: the
// configuration folder's creation (Connect Claude) and its removal (disconnect) call the check
// first, on the blocking pool, with the folder; whatever it throws ends the job. None is set
// unless a test sets one; an empty function clears it.
using ClaudeFolderCheck = std::function<void(const std::filesystem::path& folder)>;
void set_claude_folder_check_for_tests(ClaudeFolderCheck check);

}  // namespace corvanel::app
