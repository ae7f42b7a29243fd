#pragma once
// A job-dispatch call inside a turn. The turn's step loop hands every call of a
// `ToolKind::job_dispatch` tool here instead of running the tool: the arguments are repaired
// and checked against the tool's schema, the job is started through the turn's
// `JobDispatcher`, and the model is told at once that the job runs in the background. Its
// result reaches a later step as a note (agents/steer).
#include "base/json.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvanel::agents::jobs {

// Starts background jobs; the job registry implements it. A second dispatch for the same chat
// and tool call answers the job already recorded instead of starting another, so a replayed
// call does not duplicate a job. Answers the job id, or an error text for the model (a failed
// write of the job's record, say).
class JobDispatcher {
 public:
  virtual ~JobDispatcher() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> dispatch(std::string kind,
                                                                                   std::string chat_id,
                                                                                   std::string tool_call_id,
                                                                                   Json input) const = 0;
};

using JobDispatcherPtr = std::shared_ptr<const JobDispatcher>;

// The answer to one job-dispatch call: "Unknown tool: {name}." when the turn holds no such
// tool; the invalid-input text when the repaired arguments fail the schema (checked before
// anything else, so a turn without a dispatcher still reports them); "The {name} tool is
// unavailable in this build ..." without a dispatcher; "Could not dispatch the {name} job:
// {error}" when the dispatcher refuses; else "Dispatched {name} job {jobId}. ..." with
// details {"jobId"}.
boost::asio::awaitable<corvanel::tools::ToolOutput> dispatch_job_tool(const corvanel::tools::ToolRegistry& tools,
                                                                      JobDispatcherPtr dispatcher,
                                                                      std::string chat_id, std::string tool_call_id,
                                                                      std::string tool_name, Json arguments);

}  // namespace corvanel::agents::jobs
