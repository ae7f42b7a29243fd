/*
 * Turns one job-dispatch call of a model into a started background job and an immediate answer.
 * The call passes three gates in order, the registry lookup, the argument check and the presence
 * of a dispatcher, and a failure at one of them ends the coroutine with an error output the model
 * can read. Only then is the dispatcher awaited, and what it yields is the job's id, not its
 * result.
 */
#include "agents/jobs/dispatch_job.h"

#include "agents/tools/input_schema.h"
#include "agents/tools/tool_arguments.h"

#include <utility>

namespace corvanel::agents::jobs {

using corvanel::tools::ToolOutput;
using corvanel::tools::tool_error_output;

// `tools` is held by reference, so the registry must outlive the awaitable; the other parameters
// are values that the coroutine frame owns across the suspension.
boost::asio::awaitable<ToolOutput> dispatch_job_tool(const corvanel::tools::ToolRegistry& tools,
                                                     JobDispatcherPtr dispatcher, std::string chat_id,
                                                     std::string tool_call_id, std::string tool_name,
                                                     Json arguments) {
  auto tool = corvanel::tools::find_tool(tools, tool_name);
  if (!tool) co_return tool_error_output("Unknown tool: " + tool_name + ".");
  auto prepared = agents::tools::prepare_tool_arguments(**tool, std::move(arguments));
  if (!prepared) co_return std::move(prepared.error());
  Json repaired = std::move(*prepared);
  if (!dispatcher) {
    co_return tool_error_output("The " + tool_name +
                                " tool is unavailable in this build — background job dispatch is not wired. Say so "
                                "and continue without it.");
  }
  // Built outside the co_await: g++ 12 destroys temporaries made inside one twice.
  auto pending = dispatcher->dispatch(tool_name, std::move(chat_id), std::move(tool_call_id), std::move(repaired));
  auto dispatched = co_await std::move(pending);
  if (!dispatched) co_return tool_error_output("Could not dispatch the " + tool_name + " job: " + dispatched.error());
  ToolOutput output;
  output.content.push_back(corvanel::tools::TextContent{
      "Dispatched " + tool_name + " job " + *dispatched +
      ". It runs in the background — keep teaching; the result arrives later as a new message. Do not wait, poll, "
      "or invent its outcome."});
  output.details = Json::object();
  // The same id as in the text, in a field that code can read without parsing the sentence.
  output.details["jobId"] = *dispatched;
  co_return output;
}

}  // namespace corvanel::agents::jobs
