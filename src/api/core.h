#pragma once
// The core's start and stop, the same for both hosts.
//
//   auto core = co_await start_core(std::move(config));   // RunningCore or the bind error
//   ... the page talks to core->addr with core->token ...
//   core->cancel.cancel();                                 // asks the API server to stop
//   co_await wait_for_api_server(std::move(*core));        // at most 5 seconds
//
// start_core mints the launch token, binds 127.0.0.1 on a port the system chooses, builds
// the state, tidies what a crash left (before anything serves), builds the router, spawns the
// API server task, and then starts the state's other listeners (the knowledge-base MCP server,
// and the remote listener when the host turned autostart on). The API server task serves the router
// until the core's cancellation signal fires and then, beside the draining server, winds
// down the services that outlive single requests, one after the other: the running turns
// (aborted, so that each saves its partial reply, with the background model calls ended),
// the command-line bridge's session pool, the knowledge-base MCP server, the remote
// listener. Each of those waits is bounded (3 seconds), so the task always ends soon after
// the cancellation.
//
// Should the HTTP server stop by itself, the task logs "API server exited with an error" at
// once and cancels the core, so that its host notices (the server task ends before the host
// cancelled it) and stops instead of running on without an API.
#include "api/core_config.h"
#include "api/state.h"
#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "net/http.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvanel::api {

struct CoreStartError {
  std::string message;  // "could not bind the loopback listener: <cause>"
};

struct RunningCore {
  std::string token;                  // the launch token: 64 lower-case hex digits
  boost::asio::ip::tcp::endpoint addr;  // 127.0.0.1 and the port the system chose
  base::CancelSignal cancel;          // cancelling it stops the API server
  std::shared_ptr<AppState> state;
  base::TaskHandle server;            // the API server task
};

// Runs on the runtime whose workers will run the API server task. Releasing the answer
// does not stop the server; only cancelling `cancel` (or the end of the process) does.
boost::asio::awaitable<std::expected<RunningCore, CoreStartError>> start_core(CoreConfig config);

// The loopback listener bound ahead of the rest of the start (the server binds its listeners
// before its banner): connections wait in its listen queue until the router serves them.
struct CoreListener {
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::endpoint addr;
};
std::expected<CoreListener, CoreStartError> bind_core_listener(const boost::asio::any_io_executor& ex);

// start_core on a listener bound beforehand, on the runtime of `listener`'s executor.
boost::asio::awaitable<std::expected<RunningCore, CoreStartError>> start_core(CoreConfig config, CoreListener listener);

// Completes when the API server task has ended, however it ended, then releases the core's
// token, signal and state handle. Cancels nothing.
boost::asio::awaitable<void> join_api_server(RunningCore core);

inline constexpr auto kApiServerWaitLimit = std::chrono::seconds(5);

// The hosts' stop wait: join_api_server for at most 5 seconds; true when the task ended in
// time. The task is never aborted: past the limit it is left to end with the process.
boost::asio::awaitable<bool> wait_for_api_server(RunningCore core, const base::Clock& clock = base::real_clock());

// --- The API server task, exposed for its tests ---

// Serves the API until `stop` fires and answers when serving has ended.
using ServeBranch = std::function<boost::asio::awaitable<void>(base::CancelSignal stop)>;

// One service stopped during the wind-down. A step bounds its own waits.
using WindDownStep = std::function<boost::asio::awaitable<void>()>;

inline constexpr auto kServiceStopLimit = std::chrono::seconds(3);

// The step that stops `step` after `limit` of `clock` time at the latest, abandoning its
// remaining waits. For services whose own stop waits without a limit.
WindDownStep bounded_step(WindDownStep step, base::Clock::duration limit, const base::Clock& clock = base::real_clock());

// The core's wind-down, in order: the running turns, the command-line bridge's session pool
// (bounded here), the knowledge-base MCP server, the remote listener.
std::vector<WindDownStep> core_wind_down(const std::shared_ptr<AppState>& state);

// Waits for `cancel`, then runs the steps one after the other.
boost::asio::awaitable<void> shutdown_services(base::CancelSignal cancel, std::vector<WindDownStep> steps);

// The task's body: the serve branch and shutdown_services, joined (not raced); the task
// ends when both have. `serve_stop` and `wind_down_start` are clones of the core's signal.
boost::asio::awaitable<void> run_api_server(ServeBranch serve, base::CancelSignal serve_stop,
                                            base::CancelSignal wind_down_start, std::vector<WindDownStep> steps);

}  // namespace corvanel::api
