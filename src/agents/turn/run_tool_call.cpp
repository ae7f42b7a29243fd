#include "agents/turn/run_tool_call.h"

#include "agents/tools/tool_arguments.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace corvanel::agents::turn {

namespace asio = boost::asio;
using corvanel::tools::ToolHandle;
using corvanel::tools::ToolOutput;
using corvanel::tools::tool_error_output;

namespace {

// The tool's own work, as a task of its own so that a call that never reaches a wait (or
// waits on the blocking pool) can still be abandoned: the runner stops waiting for it at once.
asio::awaitable<void> call_tool(ToolHandle tool, Json arguments, base::CancelSignal cancel,
                                base::Sender<ToolOutput> result) {
  ToolOutput output;
  try {
    output = corvanel::tools::tool_result_output(co_await tool->call(std::move(arguments), std::move(cancel)));
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (base::is_abort(error)) throw;  // abandoned by the runner: nobody waits for a result
    // A tool must answer with an error reply rather than throw; one that throws still only
    // fails its call.
    output = tool_error_output("Tool " + tool->name() + " failed: " + base::describe_exception(error));
  }
  // Refused when the runner has stopped waiting; the output is dropped with the channel.
  (void)co_await result.send(std::move(output));
}

// Completes only when the awaiting operation is cancelled (it lost the race).
asio::awaitable<void> never() {
  base::CancelSignal unused;
  co_await unused.wait();
}

// The call's time-out; once the caller has cancelled, only the grace period counts.
asio::awaitable<void> deadline(std::chrono::milliseconds timeout, base::CancelSignal cancel,
                               const base::Clock& clock) {
  co_await clock.sleep_for(timeout);
  if (cancel.is_cancelled()) co_await never();
}

// The end of the grace period that follows the caller's cancellation.
asio::awaitable<void> grace_after_cancel(base::CancelSignal cancel, const base::Clock& clock) {
  co_await cancel.wait();
  co_await clock.sleep_for(kToolCancelGrace);
}

// Abandons the call on every way out of the runner, a cancelled runner included: its task
// ends at its next wait, and its signal tells work on a pool (which no abort reaches) to stop,
// so that a timed-out read gives its thread back. A finished call ignores both.
struct AbandonOnExit {
  base::CancelSignal signal;
  base::TaskHandle task;
  ~AbandonOnExit() {
    signal.cancel();
    task.abort();
  }
};

}  // namespace

std::string unknown_tool_text(std::string_view name) {
  return "Unknown tool: " + std::string(name) + ". It is not in this turn's registry.";
}

std::string tool_timeout_text(std::string_view name, std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return "Tool " + std::string(name) + " timed out after " + std::to_string(seconds) +
         " s; the call was abandoned and its result discarded.";
}

asio::awaitable<ToolOutput> run_tool_call(const corvanel::tools::ToolRegistry& registry, std::string name,
                                          Json arguments, base::CancelSignal cancel, const base::Clock& clock) {
  std::optional<ToolHandle> found = corvanel::tools::find_tool(registry, name);
  if (!found) co_return tool_error_output(unknown_tool_text(name));
  ToolHandle tool = std::move(*found);
  auto prepared = agents::tools::prepare_tool_arguments(*tool, std::move(arguments));
  if (!prepared) co_return std::move(prepared.error());

  const std::chrono::milliseconds timeout = tool->timeout();
  base::CancelSignal call_cancel = cancel.child();
  auto [result_tx, result_rx] = base::channel<ToolOutput>(1);
  auto ex = co_await asio::this_coro::executor;
  const AbandonOnExit call{call_cancel, base::spawn_task(ex, call_tool(tool, std::move(*prepared), call_cancel,
                                                                       std::move(result_tx)),
                                                         "tool call " + name)};

  namespace x = asio::experimental;
  auto [order, receive_error, received, deadline_error, grace_error] =
      co_await x::make_parallel_group(asio::co_spawn(ex, result_rx.receive(), asio::deferred),
                                      asio::co_spawn(ex, deadline(timeout, cancel, clock), asio::deferred),
                                      asio::co_spawn(ex, grace_after_cancel(cancel, clock), asio::deferred))
          .async_wait(x::wait_for_one(), asio::use_awaitable);
  switch (order[0]) {
    case 0:
      if (receive_error) std::rethrow_exception(receive_error);
      // No result: the call's task ended without one (its runtime is going away).
      if (!received) co_return tool_error_output(std::string(kToolAbortedText));
      co_return std::move(*received);
    case 1:
      if (deadline_error) std::rethrow_exception(deadline_error);
      co_return tool_error_output(tool_timeout_text(tool->name(), timeout));
    default:
      if (grace_error) std::rethrow_exception(grace_error);
      co_return tool_error_output(std::string(kToolAbortedText));
  }
}

}  // namespace corvanel::agents::turn
