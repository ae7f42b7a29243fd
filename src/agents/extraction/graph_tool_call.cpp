#include "agents/extraction/graph_tool_call.h"

#include "agents/tools/tool_arguments.h"
#include "base/async/timeout.h"

namespace corvanel::agents::extraction {

boost::asio::awaitable<corvanel::tools::ToolOutput> run_graph_tool_call(const corvanel::tools::ToolRegistry& registry,
                                                                        std::string name, Json arguments,
                                                                        base::CancelSignal cancel) {
  auto tool = corvanel::tools::find_tool(registry, name);
  if (!tool) {
    co_return corvanel::tools::tool_error_output("Unknown tool: " + name + ". It is not in this turn's registry.");
  }
  auto prepared = tools::prepare_tool_arguments(**tool, std::move(arguments));
  if (!prepared) co_return std::move(prepared.error());

  const auto timeout = (*tool)->timeout();
  auto call = (*tool)->call(std::move(*prepared), cancel.child());
  auto cancellable = base::until_cancelled(std::move(call), cancel);
  auto finished = co_await base::with_timeout(std::move(cancellable), timeout);
  if (!finished) {
    co_return corvanel::tools::tool_error_output(
        "Tool " + name + " timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
        " s; the call was abandoned and its result discarded.");
  }
  if (!*finished) co_return corvanel::tools::tool_error_output("operation aborted");
  co_return corvanel::tools::tool_result_output(std::move(**finished));
}

}  // namespace corvanel::agents::extraction
