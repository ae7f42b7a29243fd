#pragma once
// The conversation loop of the background jobs' sub-agents (the researcher, the demo builder):
// send the conversation to the engine, run the tool calls the model asks for one at a time
// against the job's registry, feed the results back, and repeat until the model stops asking,
// the step limit is spent, the job is cancelled or a model call fails.
//
//   LoopOutcome outcome = co_await run_agent_loop({.first_message = "Question: ...", .engine = engine,
//                                                  .system_prompt = prompt, .registry = &tools,
//                                                  .cancel = progress->cancel, .callbacks = callbacks,
//                                                  .step_limit = 12});
//   if (auto* finished = std::get_if<Finished>(&outcome)) use(finished->text);
//
// The loop knows nothing of jobs or stores: what it reports leaves through the two callbacks,
// which it awaits in order on its own task, and through its outcome. A tool's failure, an
// unknown tool, bad arguments, a time-out and a cancelled call all become error results for
// the model; only the model call itself can end the loop early.
#include "agents/turn/chat_window.h"
#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "base/json.h"
#include "engine/engine.h"
#include "store/session/usage.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace corvanel::agents::subagents {

// The model ended without tool calls: the text parts of its last message joined, untrimmed
// (possibly empty or blank).
struct Finished {
  std::string text;
};
// The step limit was reached after a batch of tool calls: the latest assistant text that was
// not blank, if any.
struct OutOfTurns {
  std::optional<std::string> last_words;
};
// The job's cancellation signal ended the loop.
struct Aborted {};
// The model call failed: the engine's message, or "the engine stream ended abruptly".
struct Failed {
  std::string message;
};
using LoopOutcome = std::variant<Finished, OutOfTurns, Aborted, Failed>;

inline constexpr std::string_view kStreamEndedAbruptly = "the engine stream ended abruptly";

struct LoopCallbacks {
  // After every model call that was not aborted: "{provider}:{model}" and the call's usage.
  std::function<boost::asio::awaitable<void>(std::string model_label, store::session::CallUsage usage)> on_usage;
  // Before each tool call: the tool's name and the arguments exactly as the model sent them.
  std::function<boost::asio::awaitable<void>(std::string tool_name, Json arguments)> on_tool_call;
  // After each tool call: its name, the arguments as sent and what the call answered.
  std::function<void(const std::string& tool_name, const Json& arguments, const corvanel::tools::ToolOutput& output)>
      on_tool_result;
};

struct AgentLoopRequest {
  std::string first_message;  // the conversation's first user message
  engine::EnginePtr engine;
  std::string system_prompt;
  // The job's tools; the caller keeps them alive until the loop returns.
  const corvanel::tools::ToolRegistry* registry = nullptr;
  base::CancelSignal cancel;  // the job's; every model request and tool call gets a clone
  LoopCallbacks callbacks;
  std::uint64_t step_limit = 0;  // model calls; 0 ends at once, out of turns
  std::optional<engine::ThinkingLevel> thinking_level;
  // The clock of the tools' time-outs and cancellation grace; tests pass a manual one.
  const base::Clock* clock = &base::real_clock();
  // The owning chat's window, which every model call is fitted in and a refusal for the context
  // size teaches (turn::run_in_window); null: the stated window alone.
  turn::ChatWindowPtr window = nullptr;
};

boost::asio::awaitable<LoopOutcome> run_agent_loop(AgentLoopRequest request);

}  // namespace corvanel::agents::subagents
