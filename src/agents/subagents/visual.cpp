#include "agents/subagents/subagents.h"

namespace corvanel::agents::subagents {

// Placeholder until this sub-agent is built: the job fails with a plain reason.
boost::asio::awaitable<JobOutcome> run_visual_job(JobProgressPtr, engine::EnginePtr, Json) {
  co_return JobOutcome{Json{{"error", "this job kind is not available yet"}}, true};
}

}  // namespace corvanel::agents::subagents
