#pragma once
// One call of an agent tool, found by name in a registry: the arguments are repaired and
// checked against the tool's input schema, the tool is called, and the call is raced against
// the tool's time-out and the caller's cancellation. Whatever happens the answer is a
// ToolOutput for the model, so a tool never fails its caller:
//
//   "Unknown tool: {name}. It is not in this turn's registry."
//   "Invalid tool input for tool {name}: {problems joined by "; "}"
//   "Tool {name} timed out after {whole seconds} s; the call was abandoned and its result discarded."
//   "operation aborted"   (cancelled, and the tool did not finish within 250 ms of it)
//
//   ToolOutput output = co_await run_tool_call(agent.tools, call.name, call.arguments, abort.child());
//
// The call runs inside the caller's task; an abandoned call is dropped (its coroutine is
// cancelled at its next wait), never left running.
#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "base/json.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace corvanel::agents::turn {

// The answer of a call that its turn's stop ended (or, for a job dispatch, kept from starting).
inline constexpr std::string_view kToolAbortedText = "operation aborted";

// How long a cancelled call may still finish with its own result.
inline constexpr std::chrono::milliseconds kToolCancelGrace{250};

// "Unknown tool: {name}. It is not in this turn's registry."
std::string unknown_tool_text(std::string_view name);
// "Tool {name} timed out after {seconds} s; the call was abandoned and its result discarded."
std::string tool_timeout_text(std::string_view name, std::chrono::milliseconds timeout);

boost::asio::awaitable<corvanel::tools::ToolOutput> run_tool_call(const corvanel::tools::ToolRegistry& registry,
                                                                  std::string name, Json arguments,
                                                                  base::CancelSignal cancel,
                                                                  const base::Clock& clock = base::real_clock());

}  // namespace corvanel::agents::turn
