#include "api/core.h"

#include "api/remote/remote_state.h"

#include "api/router.h"
#include "app/attachments/start_tidy.h"
#include "app/settings/custom_endpoint.h"
#include "app/sessions/deletion.h"
#include "app/kb/integration.h"
#include "app/turns/settle_turns.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/ids.h"
#include "base/log.h"
#include "bridge/reuse_pool.h"
#include "net/server.h"
#include "store/atomic.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kCoreLog = "corvanel_api";

// The server branch. Serving that ends before the core was cancelled leaves the core without
// its API: that is logged at once and the core is cancelled, so that the wind-down runs, the
// task ends and the host stops.
asio::awaitable<void> serve_api(ServeBranch serve, base::CancelSignal stop) {
  std::exception_ptr error;
  try {
    co_await serve(stop);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && base::is_abort(error) && !stop.is_cancelled()) std::rethrow_exception(error);  // the task was aborted
  if (!error && stop.is_cancelled()) co_return;
  log::error(kCoreLog, "API server exited with an error error={}",
             error ? base::describe_exception(error) : std::string("the server stopped accepting connections by itself"));
  stop.cancel();
}

asio::awaitable<void> run_step_bounded(WindDownStep step, base::Clock::duration limit, const base::Clock* clock) {
  co_await base::with_timeout(step(), limit, *clock);
}

// Closes every program the command-line bridge holds between the steps of a turn. The step
// is bounded like the others: a close that hangs past the limit is left to the programs'
// kill-on-drop when the process ends.
asio::awaitable<void> drain_held_sessions() { co_await bridge::reuse_pool_drain(bridge::shared_reuse_pool()); }

// Stops the knowledge-base MCP server (its own stop bounds the serve task's wait).
asio::awaitable<void> stop_kb_integration(std::shared_ptr<AppState> state) {
  co_await app::stop_kb_integration(state->services.kb);
}

// The running turns end as an abort ends them, saving their partial replies; the model calls
// no learner waits for (titles, subjects, compactions after a turn) end with the core.
asio::awaitable<void> settle_turns(std::shared_ptr<AppState> state) {
  state->services.background_calls.cancel();
  co_await app::turns::settle_running_turns(services_handle(state), kServiceStopLimit);
}

// Stops the remote listener (its own stop bounds the serve task's wait).
asio::awaitable<void> stop_remote_server(std::shared_ptr<AppState> state) {
  if (state->remote) co_await remote::stop_remote_server(*state->remote);
}

}  // namespace

std::expected<CoreListener, CoreStartError> bind_core_listener(const asio::any_io_executor& ex) {
  auto listener = net::bind_tcp(base::unstranded(ex), {asio::ip::address_v4::loopback(), 0});
  if (!listener) return std::unexpected(CoreStartError{"could not bind the loopback listener: " + listener.error().message()});
  boost::system::error_code ec;
  auto addr = listener->local_endpoint(ec);
  if (ec) return std::unexpected(CoreStartError{"could not bind the loopback listener: " + ec.message()});
  return CoreListener{std::move(*listener), addr};
}

asio::awaitable<std::expected<RunningCore, CoreStartError>> start_core(CoreConfig config) {
  // The listener is bound before the state exists: a failed bind then leaves nothing
  // running.
  auto listener = bind_core_listener(co_await asio::this_coro::executor);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  co_return co_await start_core(std::move(config), std::move(*listener));
}

asio::awaitable<std::expected<RunningCore, CoreStartError>> start_core(CoreConfig config, CoreListener listener) {
  auto ex = base::unstranded(co_await asio::this_coro::executor);
  std::string token = base::random_hex_token();
  const bool remote_autostart = config.remote_autostart;
  auto state = new_app_state(std::move(config), token, ex);
  // Before the first request, what a crash left half done is put right while no request can
  // run (nothing serves yet, on any listener): the atomic writes' temporaries, the session
  // deletions, the attachment store, the custom endpoint's staged key; then the turns a stop
  // cut off.
  auto tidy = [chats = state->services.chats, attachments = state->services.attachments, jobs = state->services.jobs,
               graph = state->services.graph, keys = state->services.api_keys, data_dir = state->services.data_dir] {
    store::remove_write_leftovers_in_data_folder(data_dir);
    app::finish_session_deletions_at_start(*chats, *attachments, *jobs, *graph);
    app::tidy_attachments_at_start(*chats, *attachments);
    app::settle_custom_endpoint_at_start(*keys);
  };
  co_await base::run_blocking(std::move(tidy));
  auto settle = [services = services_handle(state)] { app::turns::settle_cut_off_turns_at_start(*services); };
  co_await base::run_blocking(std::move(settle));
  auto router = build_router(state);
  base::CancelSignal cancel;
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener.acceptor));
  ServeBranch serve = [acceptor, router = std::move(router)](base::CancelSignal stop) {
    return net::serve_until(net::start_server(std::move(*acceptor), router), std::move(stop));
  };
  auto server = base::spawn_task(ex, run_api_server(std::move(serve), cancel, cancel, core_wind_down(state)),
                                 "api server");
  // The other listeners serve the same state: only once it is tidied too.
  start_outward_services(state, remote_autostart, ex);
  co_return RunningCore{std::move(token), listener.addr, std::move(cancel), std::move(state), std::move(server)};
}

asio::awaitable<void> join_api_server(RunningCore core) {
  co_await core.server.join();  // a crash of the task is not reported here
}

asio::awaitable<bool> wait_for_api_server(RunningCore core, const base::Clock& clock) {
  auto ended = co_await base::with_timeout(join_api_server(std::move(core)), kApiServerWaitLimit, clock);
  co_return ended.has_value();
}

WindDownStep bounded_step(WindDownStep step, base::Clock::duration limit, const base::Clock& clock) {
  return [step = std::move(step), limit, clock = &clock] { return run_step_bounded(step, limit, clock); };
}

std::vector<WindDownStep> core_wind_down(const std::shared_ptr<AppState>& state) {
  return {
      [state] { return settle_turns(state); },
      bounded_step([] { return drain_held_sessions(); }, kServiceStopLimit),
      [state] { return stop_kb_integration(state); },
      [state] { return stop_remote_server(state); },
  };
}

asio::awaitable<void> shutdown_services(base::CancelSignal cancel, std::vector<WindDownStep> steps) {
  co_await cancel.wait();
  for (auto& step : steps) {
    // One service that fails to stop must not keep the next ones running.
    try {
      co_await step();
    } catch (...) {
      log::error(kCoreLog, "a service failed to stop error={}", base::describe_exception(std::current_exception()));
    }
  }
}

asio::awaitable<void> run_api_server(ServeBranch serve, base::CancelSignal serve_stop,
                                     base::CancelSignal wind_down_start, std::vector<WindDownStep> steps) {
  namespace x = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  auto [order, serve_error, wind_down_error] =
      co_await x::make_parallel_group(
          asio::co_spawn(ex, serve_api(std::move(serve), std::move(serve_stop)), asio::deferred),
          asio::co_spawn(ex, shutdown_services(std::move(wind_down_start), std::move(steps)), asio::deferred))
          .async_wait(x::wait_for_all(), asio::use_awaitable);
  if (serve_error) std::rethrow_exception(serve_error);
  if (wind_down_error) std::rethrow_exception(wind_down_error);
}

}  // namespace corvanel::api
